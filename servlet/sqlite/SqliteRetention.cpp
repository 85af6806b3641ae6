// The SQLite backend's retention: the rows of old runs, removed a few hundred at a time under the
// writer mutex, so that an insert batch waits for one short transaction at most. Freed pages go
// to the file's free list, which later inserts reuse: the file stops growing without VACUUM.
#include "sqlite/SqliteBackend.h"

namespace vrk {
namespace servlet {

namespace {

// The producers as a JSON array, for json_each: one statement text for any number of them.
std::string idArray(const std::vector<long long>& ids) {
    std::string out = "[";
    for (long long id : ids)
        out += (out.size() > 1 ? "," : "") + std::to_string(id);
    return out + "]";
}

// DELETE of at most ?5 rows of `table` stored by the producers ?1, of the key ?2, ?3, ?4 when
// `keyed`.
std::string deleteSql(const std::string& table, bool keyed) {
    const std::string name = quoted(table);
    return "DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name + " WHERE " +
           quoted(producerColumn) + " IN (SELECT value FROM json_each(?1))" +
           (keyed ? " AND \"quibDatabaseHost\" = ?2 AND \"quibDatabaseName\" = ?3 AND "
                    "\"quibJobId\" = ?4"
                  : "") +
           " LIMIT ?5)";
}

} // namespace

std::unique_ptr<RetentionTurn> SqliteBackend::retentionTurn() {
    return std::make_unique<RetentionTurn>();
}

std::size_t SqliteBackend::removeRows(const std::string& table, const RunRemoval* removal,
                                      const std::string& ids, std::size_t limit) {
    if (!knownTable(table))
        return 0;
    auto remove = statements_(deleteSql(table, removal != nullptr));
    remove->bind(1, ids);
    if (removal) {
        remove->bind(2, removal->host).bind(3, removal->name).bind(4, removal->jobId);
    }
    remove->bind(5, static_cast<long long>(limit)).run();
    return static_cast<std::size_t>(sqlite3_changes(writer_.get()));
}

RunRowsRemoved SqliteBackend::removeRunRows(RunRemoval& removal, std::size_t maxRows) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    for (long long id : removal.producers) {
        const auto found = producers_.find(id);
        if (found != producers_.end() && found->second.activeAt(now)) {
            RunRowsRemoved refused;
            refused.refused = true;
            return refused;
        }
    }
    const std::string all = idArray(removal.producers);
    const std::string own = idArray(removal.ownProducers);
    Transaction transaction(statements_);
    const auto [done, tablesDone] = removeRunRowsBy(
        removal, maxRows, [&](const std::string& table, bool keyed, std::size_t limit) {
            return removeRows(table, keyed ? &removal : nullptr, keyed ? all : own, limit);
        });
    if (done.finished && !removal.ownProducers.empty()) {
        // Nothing of these producers is left: their ids may be drawn again.
        auto release = statements_(
            "DELETE FROM tolv_issued_id WHERE id IN (SELECT value FROM json_each(?1)) AND id NOT IN "
            "(SELECT id FROM tolv_producer)");
        release->bind(1, own).run();
    }
    transaction.commit();
    removal.otherTablesDone = tablesDone;
    return done;
}

} // namespace servlet
} // namespace vrk
