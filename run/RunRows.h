#ifndef TOLV_CLIENT_RUNROWS_H_
#define TOLV_CLIENT_RUNROWS_H_

#include <string>

/// What identifies one run of a wrapped command in every row it publishes.
struct RunIdentity {
    std::string databaseHost;
    /// The quibDatabaseName column: tolv-run's --name, by default the command's base name.
    std::string name;
    std::string jobId;
    std::string hostName;
    std::string execPath;
    std::string execUser;
    /// Seconds since the epoch, in decimal.
    std::string startTime;
};

/// The text with every apostrophe doubled, so that it stays one single-quoted SQL value.
std::string sqlText(const std::string& text);

/// The SQL rows and the predicate of one run, in the forms tolv-job uses: start and end rows for
/// "quibJobExOutStandardInfo", message rows for "quibJobExOutMessage", and one predicate for both
/// producers that admits the rows of this run only. Every text is written with sqlText().
class RunRows {
public:
    explicit RunRows(RunIdentity identity);

    std::string predicate() const;
    /// Execution path, user and start time, three NULLs, then the update time `now`.
    std::string startRow(const std::string& now) const;
    /// The start row's values with the end time, the state ("exited", "killed", "not-started")
    /// and the return code; the update time is the end time.
    std::string endRow(const std::string& endTime, const std::string& state,
                       const std::string& returnCode) const;
    std::string messageRow(const std::string& kind, const std::string& name,
                           const std::string& value, const std::string& now) const;

private:
    std::string valuesStart(const char* table) const;
    std::string infoRow(const std::string& tail) const;

    RunIdentity identity_;
};

#endif // TOLV_CLIENT_RUNROWS_H_
