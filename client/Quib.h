#ifndef TOLV_CLIENT_QUIB_
#define TOLV_CLIENT_QUIB_

#include <info/CircularBufferProducer>

#include <memory>
#include <string>

/// The job id: 42 unless main sets another.
extern int iJobId;
/// The local host name: at most 63 characters and a terminating zero byte.
extern char acHostName[64];
/// The database host whose job rows these are: written into both predicates and into the first
/// value of every row. The build sets its default (CMake cache variable TOLV_DATABASE_HOST).
extern std::string acDatabaseHost;

/// A monitored batch job: registers one producer for the job table "quibJobExOutStandardInfo"
/// and one for the message table "quibJobExOutMessage", publishes the start row when it is
/// constructed, message rows on request, and the end row when it is destroyed, which then
/// withdraws both producers.
///
/// The host name and the database host are written with every apostrophe doubled, so each stays
/// one quoted SQL value; the texts given to updateJobParameter are SQL text and go in unchanged.
class Quib {
public:
    /// Registers both producers and publishes the start row. Throws vrk::info::TolvException
    /// when a registration fails; a producer registered before the failure is withdrawn.
    Quib();
    ~Quib();

    Quib(const Quib&) = delete;
    Quib& operator=(const Quib&) = delete;

    /// Publishes one row of the message table for the given job id; always returns 0.
    int updateJobParameter(int jobId, std::string sKind, std::string sName, std::string sValue);

private:
    void stampCurrentTime();
    std::string predicate() const;
    std::string rowStart(const std::string& table) const;
    std::string startRow() const;
    std::string endRow() const;

    char acStartTime[32];
    char acJobId[50];
    char acCurrentTime[32];
    std::unique_ptr<vrk::info::CircularBufferProducer> pInfoProducer;
    std::unique_ptr<vrk::info::CircularBufferProducer> pMessageProducer;
};

#endif  // TOLV_CLIENT_QUIB_
