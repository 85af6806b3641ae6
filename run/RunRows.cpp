/*
 * Builds the SQL text for one run: INSERT statements for two tables and a predicate on the same
 * three leading values. The identity is fixed at construction and goes into every text, so the
 * rows match the predicate by database host, name and job id. Values pass through quoted() on
 * their way into a statement.
 */
#include "RunRows.h"

#include <utility>

namespace {

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";

std::string quoted(const std::string& text) { return "'" + sqlText(text) + "'"; }

} // namespace

// "it's" becomes "it''s"; the surrounding quotes are added by quoted().
std::string sqlText(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        result += c;
        if (c == '\'') {
            result += '\'';
        }
    }
    return result;
}

RunRows::RunRows(RunIdentity identity) : identity_(std::move(identity)) {}

std::string RunRows::predicate() const {
    return "WHERE (quibDatabaseHost=" + quoted(identity_.databaseHost) +
           " AND quibDatabaseName=" + quoted(identity_.name) +
           " AND quibJobId=" + quoted(identity_.jobId) + ")";
}

// The INSERT names no columns, so values count by position: these three come first, and the
// trailing comma expects more to follow.
std::string RunRows::valuesStart(const char* table) const {
    return std::string("INSERT into ") + table + " VALUES (" + quoted(identity_.databaseHost) +
           "," + quoted(identity_.name) + "," + quoted(identity_.jobId) + ",";
}

// The tail is inserted as raw SQL, so callers quote their own values; it must hold exactly four:
// end time, state, return code and update time.
std::string RunRows::infoRow(const std::string& tail) const {
    return valuesStart(kInfoTable) + quoted(identity_.hostName) + "," +
           quoted(identity_.execPath) + "," + quoted(identity_.execUser) + "," +
           quoted(identity_.startTime) + "," + tail + ")";
}

std::string RunRows::startRow(const std::string& now) const {
    // NULL stands outside quotes, as a quoted one would be the text 'NULL'.
    return infoRow("NULL,NULL,NULL," + quoted(now));
}

std::string RunRows::endRow(const std::string& endTime, const std::string& state,
                            const std::string& returnCode) const {
    return infoRow(quoted(endTime) + "," + quoted(state) + "," + quoted(returnCode) + "," +
                   quoted(endTime));
}

std::string RunRows::messageRow(const std::string& kind, const std::string& name,
                                const std::string& value, const std::string& now) const {
    return valuesStart(kMessageTable) + quoted(kind) + "," + quoted(name) + "," + quoted(value) +
           "," + quoted(now) + ");";
}
