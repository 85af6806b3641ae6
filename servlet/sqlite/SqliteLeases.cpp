// The SQLite backend's producers: loading, registration, leases and their expiry.
#include "sqlite/SqliteBackend.h"

#include <info/MsgCat>

#include <algorithm>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

// How far a producer's last request time may run ahead of the one stored.
long long activitySlack(long long terminationInterval) {
    // A quarter of the interval, capped at one second: 60000 ms gives 1000, 2000 ms gives 500.
    // Below 4 ms it is 0, and each request is written.
    return std::min<long long>(1000, terminationInterval / 4);
}

// INSERT of one row of `table` for the producer ?<columns + 1>.
std::string insertSql(const TableDeclaration& table) {
    // For columns a and b this ends in VALUES (?1, ?2, ?3). The values bound must follow the order
    // of table.columns, with the producer's id last.
    std::string sql = "INSERT INTO " + quoted(table.name) + " (";
    for (const auto& column : table.columns)
        sql += quoted(column.name) + ", ";
    sql += quoted(producerColumn) + ") VALUES (";
    for (std::size_t i = 1; i <= table.columns.size() + 1; ++i)
        sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return sql + ")";
}

// The bytes a row of `table` holds: its values' text forms as stored.
std::string rowBytes(const TableDeclaration& table) {
    // The cast to BLOB makes length() count bytes instead of characters. One NULL column would
    // turn the whole sum NULL, hence the coalesce around each term.
    std::string sum;
    for (const auto& column : table.columns)
        sum += (sum.empty() ? "" : " + ") + ("coalesce(length(CAST(" + quoted(column.name) +
                                              " AS BLOB)), 0)");
    return sum;
}

// The bytes of the rows of the producer ?1 in `table` with rowids `range` ?2.
std::string bytesSql(const TableDeclaration& table, const std::string& range) {
    // sum() over no rows is NULL, which the outer coalesce turns into 0. `range` is a comparison
    // operator, put into the text as it stands.
    return "SELECT coalesce(sum(" + rowBytes(table) + "), 0) FROM " + quoted(table.name) +
           " WHERE " + quoted(producerColumn) + " = ?1 AND rowid " + range + " ?2";
}

// The rowid of the row ?2 (from 0) of the producer ?1 in `table`, oldest first.
std::string oldestKeptSql(const std::string& table) {
    // The offset is the number of rows to drop: with 10 rows and 4 to keep, ?2 = 6 yields the
    // seventh oldest. No row comes back when the producer has ?2 rows or fewer.
    return "SELECT rowid FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2";
}

// DELETE of the rows of the producer ?1 in `table` older than the rowid ?2: a
// range of the producer's index.
std::string trimSql(const std::string& table) {
    return "DELETE FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 AND rowid < ?2";
}

} // namespace

// The two byte sums split the producer's rows at one rowid without gap or overlap: ">=" takes that
// row and the newer ones, "<" the older ones that trimSql deletes.
void SqliteBackend::publishTo(Producer& producer, const TableDeclaration& table) {
    producer.table = table.name;
    producer.insertSql = insertSql(table);
    producer.oldestKeptSql = oldestKeptSql(table.name);
    producer.trimSql = trimSql(table.name);
    producer.newBytesSql = bytesSql(table, ">=");
    producer.oldBytesSql = bytesSql(table, "<");
}

// Use this rather than assign byteCount: the owner's total in rowBytesOf_ moves by the difference,
// so 300 bytes becoming 500 adds 200. The owner must be set before the call.
void SqliteBackend::setByteCount(Producer& producer, long long bytes) {
    rowBytesOf_[producer.owner] += bytes - producer.byteCount;
    producer.byteCount = bytes;
}

void SqliteBackend::loadProducers() {
    const long long now = nowMilliseconds();
    Statement select(writer_.get(), "SELECT id, tableName, predicate, flags, terminationInterval, "
                                    "bufferSize, lastActivity, owner FROM tolv_producer");
    while (select.step()) {
        // The values follow the order of the members. lastActivity starts at 0 and is worked out
        // below from storedActivity, the column read here; insertSql stays empty unless the table
        // is known.
        Producer producer{select.integer(0),
                          select.text(1).value_or(""),
                          select.text(2).value_or(""),
                          select.integer(3),
                          select.integer(4),
                          select.integer(5),
                          0,
                          select.integer(6),
                          0,
                          "",
                          oldestKeptSql(select.text(1).value_or("")),
                          trimSql(select.text(1).value_or("")),
                          select.text(7).value_or("")};
        // The stored time may lag behind the last request by the slack.
        producer.lastActivity = std::min(
            now, producer.storedActivity + activitySlack(producer.terminationInterval));
        if (const TableDeclaration* table = knownTable(producer.table)) {
            publishTo(producer, *table);
            Statement count(writer_.get(), "SELECT count(*), coalesce(sum(" + rowBytes(*table) +
                                               "), 0) FROM " + quoted(table->name) + " WHERE " +
                                               quoted(producerColumn) + " = ?1");
            // An aggregate without GROUP BY yields one row even when nothing matches, so the
            // result of step() needs no test.
            count.bind(1, producer.id).step();
            producer.rowCount = count.integer(0);
            setByteCount(producer, count.integer(1));
        }
        ++producersOf_[producer.owner];
        producerBytes_ += producer.bytes();
        producers_.emplace(producer.id, std::move(producer));
    }
}

// A lease that has run out counts as unknown at once, even while expireProducers has yet to remove
// it. The reference points into producers_: hold writerMutex_ while using it, and do not use it
// after forgetProducer.
SqliteBackend::Producer& SqliteBackend::activeProducer(long long id, long long now) {
    const auto found = producers_.find(id);
    if (found == producers_.end() || !found->second.activeAt(now))
        throw unknownProducer(id);
    return found->second;
}

// Returns whether it wrote, and leaves storedActivity to the caller, who sets it once the
// transaction has committed. With a slack of 1000 and a stored time of 10000, a request at 10900
// writes nothing and one at 11000 does.
bool SqliteBackend::writeActivity(const Producer& producer, long long now) {
    if (now - producer.storedActivity < activitySlack(producer.terminationInterval))
        return false;
    auto update = statements_("UPDATE tolv_producer SET lastActivity = ?2 WHERE id = ?1");
    update->bind(1, producer.id).bind(2, now).run();
    return true;
}

void SqliteBackend::touch(Producer& producer, long long now) {
    // The same test as in writeActivity, made first so that a request within the slack opens no
    // transaction.
    if (now - producer.storedActivity >= activitySlack(producer.terminationInterval)) {
        Transaction transaction(statements_);
        writeActivity(producer, now);
        transaction.commit();
        // Set after the commit: if that throws, storedActivity still matches the database and the
        // next request tries again.
        producer.storedActivity = now;
    }
    producer.lastActivity = now;
}

std::optional<ProducerRecord> SqliteBackend::findProducer(long long id) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    try {
        const Producer& producer = activeProducer(id, nowMilliseconds());
        return ProducerRecord{producer.id, producer.table, producer.predicate, producer.flags,
                              producer.owner};
    } catch (const ServletError&) {
        return std::nullopt;
    }
}

long long SqliteBackend::issueId(const std::string& owner) {
    return issueProducerId([this, &owner](long long id) {
        // An id already in the table makes the INSERT do nothing, and the count of changes is then
        // 0. Read that count straight after run(), before another write on this connection.
        auto issue = statements_("INSERT OR IGNORE INTO tolv_issued_id (id, owner) VALUES (?1, ?2)");
        issue->bind(1, id).bind(2, owner).run();
        return sqlite3_changes(writer_.get()) == 1;
    });
}

void SqliteBackend::checkQuota(const ProducerRegistration& registration) const {
    const auto owned = producersOf_.find(registration.owner);
    checkProducerQuota(registration, {producers_.size(),
                                      owned == producersOf_.end() ? 0 : owned->second,
                                      producerBytes_});
}

// Changes only what is held in memory; callers first delete the stored row and commit. An unknown
// id is ignored.
void SqliteBackend::forgetProducer(long long id) {
    const auto found = producers_.find(id);
    if (found == producers_.end())
        return;
    const auto owned = producersOf_.find(found->second.owner);
    if (owned != producersOf_.end() && --owned->second == 0)
        producersOf_.erase(owned);
    // Takes the producer's bytes off the owner's total, so that the total reaches 0 with the last
    // producer and its entry can go.
    setByteCount(found->second, 0);
    if (rowBytesOf_[found->second.owner] == 0)
        rowBytesOf_.erase(found->second.owner);
    // The min keeps the total from dropping below zero.
    producerBytes_ -= std::min(producerBytes_, found->second.bytes());
    producers_.erase(found);
}

long long SqliteBackend::registerProducer(const ProducerRegistration& registration) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    checkQuota(registration);
    Transaction transaction(statements_);
    const TableDeclaration* table = knownTable(registration.table.name);
    if (table && !sameColumns(table->columns, registration.table.columns))
        throw tableConflict(registration.table.name, *table);
    if (!table) {
        if (!registration.declare)
            throw ServletError("RegistrationException", MsgCat::MSG43 + registration.table.name);
        createTable(registration.table);
        // `table` now points into the registration. The comparison after the commit uses this to
        // tell a table created here from one already known.
        table = &registration.table;
    }
    const long long now = nowMilliseconds();
    const long long id = issueId(registration.owner);
    auto add = statements_("INSERT INTO tolv_producer (id, tableName, predicate, flags, "
                           "terminationInterval, bufferSize, lastActivity, owner) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?6, ?7, ?8)");
    add->bind(1, id).bind(2, table->name).bind(3, registration.predicate);
    add->bind(4, registration.flags).bind(5, registration.terminationInterval);
    add->bind(6, registration.bufferSize).bind(7, now).bind(8, registration.owner).run();
    markUsed(table->name, now);
    Producer producer{id,
                      table->name,
                      registration.predicate,
                      registration.flags,
                      registration.terminationInterval,
                      registration.bufferSize,
                      now,
                      now,
                      0,
                      insertSql(*table),
                      oldestKeptSql(table->name),
                      trimSql(table->name),
                      registration.owner};
    publishTo(producer, *table);
    // The counts and producers_ change only after the commit, so a failure before it leaves no
    // producer in memory that the database lacks.
    transaction.commit();
    if (table == &registration.table)
        tables_[toLower(table->name)] = registration.table;
    ++producersOf_[registration.owner];
    producerBytes_ += producer.bytes();
    producers_.emplace(id, std::move(producer));
    return id;
}

ProducerState SqliteBackend::touch(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    // Taken before the touch, so lastActivity is the time of the previous request and not of this
    // one.
    const ProducerState state{producer.terminationInterval, producer.bufferSize,
                              producer.rowCount, producer.lastActivity};
    touch(producer, now);
    return state;
}

void SqliteBackend::setTerminationInterval(long long producerId, long long milliseconds) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    // The call counts as a request, so the time is written at once, whatever the slack. The old
    // interval decided whether the lease still held; the new one runs from now.
    auto update = statements_(
        "UPDATE tolv_producer SET terminationInterval = ?2, lastActivity = ?3 WHERE id = ?1");
    update->bind(1, producerId).bind(2, milliseconds).bind(3, now).run();
    transaction.commit();
    producer.terminationInterval = milliseconds;
    producer.lastActivity = producer.storedActivity = now;
}

void SqliteBackend::setBufferSize(long long producerId, long long size) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto update = statements_(
        "UPDATE tolv_producer SET bufferSize = ?2, lastActivity = ?3 WHERE id = ?1");
    update->bind(1, producerId).bind(2, size).bind(3, now).run();
    long long droppedBytes = 0;
    // Trims in the transaction that stores the new size, so both take effect together. With 500
    // bytes held and 120 dropped, setByteCount below gets 380.
    const long long rowCount = trim(producer, producer.rowCount, size, droppedBytes);
    transaction.commit();
    producer.bufferSize = size;
    producer.rowCount = rowCount;
    setByteCount(producer, producer.byteCount - droppedBytes);
    producer.lastActivity = producer.storedActivity = now;
}

void SqliteBackend::destroy(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    const Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
    remove->bind(1, producerId).run();
    // `producer` refers into producers_, so its table is read here, before forgetProducer erases
    // the entry.
    markUsed(producer.table, now);
    transaction.commit();
    forgetProducer(producerId);
}

std::vector<long long> SqliteBackend::expireProducers() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::vector<long long> expired;
    for (const auto& [id, producer] : producers_) {
        // The ids are gathered first because forgetProducer erases from producers_, which must not
        // happen inside this loop.
        if (!producer.activeAt(now))
            expired.push_back(id);
    }
    if (expired.empty())
        return expired;
    Transaction transaction(statements_);
    for (long long id : expired) {
        auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
        remove->bind(1, id).run();
        markUsed(producers_.at(id).table, now);
    }
    transaction.commit();
    for (long long id : expired)
        forgetProducer(id);
    return expired;
}

} // namespace servlet
} // namespace vrk
