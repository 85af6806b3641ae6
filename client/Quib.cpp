/*
 * Builds the INSERT texts and predicates of one job and hands them to two circular buffer
 * producers. Rows and predicates take the job id from acJobId, and rows take their time from
 * acCurrentTime, so both are filled in before a text is built. The global host and id values are
 * read at that moment, so they must be set before a Quib is constructed.
 */
#include "Quib.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

using vrk::info::CircularBufferProducer;

int iJobId = std::atoi("42");
char acHostName[64];
std::string acDatabaseHost = TOLV_DEFAULT_DATABASE_HOST;

namespace {

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";

/// The text with every apostrophe doubled, to stand inside one single-quoted SQL value.
std::string sqlText(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        quoted += c;
        // The host "o'neil" becomes "o''neil", which SQL reads back as one apostrophe.
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted;
}

void writeSeconds(char* target, std::size_t size) {
    std::snprintf(target, size, "%li", static_cast<long>(std::time(nullptr)));
}

}  // namespace

Quib::Quib() {
    writeSeconds(acStartTime, sizeof acStartTime);
    std::snprintf(acJobId, sizeof acJobId, "%d", iJobId);
    pInfoProducer = std::make_unique<CircularBufferProducer>(kInfoTable, predicate(), 0);
    pInfoProducer->setRemoteBufferSize(2);
    stampCurrentTime();
    pInfoProducer->insert(startRow());
    // If this throws, the destructor does not run, so no end row is sent; the finished
    // pInfoProducer member is still destroyed.
    pMessageProducer = std::make_unique<CircularBufferProducer>(kMessageTable, predicate(), 0);
    pMessageProducer->setRemoteBufferSize(10);
}

Quib::~Quib() {
    // updateJobParameter() may have left another id in acJobId; the end row must carry the same
    // one as the start row.
    std::snprintf(acJobId, sizeof acJobId, "%d", iJobId);
    stampCurrentTime();
    pInfoProducer->insert(endRow());
    pInfoProducer.reset();
    pMessageProducer.reset();
}

int Quib::updateJobParameter(int jobId, std::string sKind, std::string sName, std::string sValue) {
    std::snprintf(acJobId, sizeof acJobId, "%d", jobId);
    stampCurrentTime();
    pMessageProducer->insert(rowStart(kMessageTable) + sKind + "','" + sName + "','" + sValue + "','" +
                             acCurrentTime + "');");
    return 0;
}

void Quib::stampCurrentTime() { writeSeconds(acCurrentTime, sizeof acCurrentTime); }

std::string Quib::predicate() const {
    return "WHERE (quibDatabaseHost='" + sqlText(acDatabaseHost) +
           "' AND quibDatabaseName='quibDummyProducer' AND quibJobId='" + acJobId + "')";
}

std::string Quib::rowStart(const std::string& table) const {
    // Ends inside an open quote, so the caller goes on with a bare value.
    return "INSERT into " + table + " VALUES ('" + sqlText(acDatabaseHost) + "','quibDummyProducer','" +
           acJobId + "','";
}

std::string Quib::startRow() const {
    return rowStart(kInfoTable) + sqlText(acHostName) + "','ExecPath','ExecUser','" + acStartTime +
           "',NULL,NULL,NULL,'" + acCurrentTime + "')";
}

std::string Quib::endRow() const {
    // Fills the three places that startRow() leaves NULL; the closing time stands in the first of
    // them and again at the end.
    return rowStart(kInfoTable) + sqlText(acHostName) + "','ExecPath','ExecUser','" + acStartTime + "','" +
           acCurrentTime + "','TStat','RetCode','" + acCurrentTime + "')";
}
