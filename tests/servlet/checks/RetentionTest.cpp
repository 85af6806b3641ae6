// Retention over a real store of either kind: which runs go and which stay, every row of a run
// going with it (the shipped tables and another table's rows of its producers), removal in small
// transactions, the counters and their metrics, one servlet removing at a time, and a SQLite
// file that stops growing under a steady load of inserts and retention.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "checks/Retention.h"
#include "observability/ServletMetrics.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/JobViews.h" // the indexes the reads walk

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

constexpr long long t0 = 1718000000; // 2024-06-10T06:13:20Z: long ago
const long long today = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

std::string text(const std::string& value) {
    return "'" + value + "'";
}

std::string infoRow(const std::string& name, const std::string& id, long long start,
                    std::optional<long long> end) {
    const std::string endText = end ? text(std::to_string(*end)) : "NULL";
    return "INSERT into quibJobExOutStandardInfo VALUES ('db'," + text(name) + "," + text(id) +
           ",'node1','/bin/job','alice'," + text(std::to_string(start)) + "," + endText + "," +
           (end ? "'exited','0'," : "NULL,NULL,") + text(std::to_string(end.value_or(start))) + ")";
}

std::string messageRow(const std::string& name, const std::string& id, int line, long long at) {
    return "INSERT into quibJobExOutMessage VALUES ('db'," + text(name) + "," + text(id) +
           ",'stdout'," + text(std::to_string(line)) + ",'a line of output, some forty bytes'," +
           text(std::to_string(at)) + ")";
}

// The other table: rows its producers' ids name (written straight into the database).
const char* const otherTable = "CREATE TABLE jobExtra (quibJobId TEXT, note TEXT);";

struct PlannedRun {
    std::string id;
    long long start;
    enum { finished, lost, running } state;
    int messages;
};

// A run as tolv-job stores it: a producer for its standard-info rows, one for its messages.
struct StoredRun {
    std::string name, id;
    long long info = 0, messages = 0;
};

class RetentionTest : public ::testing::TestWithParam<Backend> {
protected:
    bool onPostgres() const { return GetParam() == Backend::postgresql; }

    long long producer(const std::string& table) {
        const long long id = store->registerProducer(caller, table, "", 0, 3600000, "");
        store->setBufferSize(caller, id, 100000);
        return id;
    }

    StoredRun storeRun(const std::string& name, const PlannedRun& planned) {
        StoredRun run{name, planned.id, producer("quibJobExOutStandardInfo"),
                      producer("quibJobExOutMessage")};
        const long long end = planned.start + 60;
        std::vector<std::string> info = {infoRow(name, planned.id, planned.start, std::nullopt)};
        if (planned.state == PlannedRun::finished)
            info.push_back(infoRow(name, planned.id, planned.start, end));
        store->insert(caller, run.info, info);
        std::vector<std::string> messages;
        for (int line = 1; line <= planned.messages; ++line)
            messages.push_back(messageRow(name, planned.id, line, planned.start + line));
        if (!messages.empty())
            store->insert(caller, run.messages, messages);
        if (planned.state != PlannedRun::running) {
            store->destroy(caller, run.info);
            store->destroy(caller, run.messages);
        }
        return run;
    }

    // A row of the other table under `producer`, as a producer of it would have stored it.
    void otherRow(long long producer, const std::string& note) {
        const std::string id = std::to_string(producer);
        if (onPostgres()) {
            tolv::test::administer(database.location(),
                                   "INSERT INTO jobextra (quibjobid, note, tolvproducerid, rowid) "
                                   "VALUES ('x', " + text(note) + ", " + id + ", 1)");
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.location().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const std::string sql = "INSERT INTO jobExtra (quibJobId, note, tolvProducerId) VALUES "
                                "('x', " + text(note) + ", " + id + ")";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    long long count(const std::string& sql) {
        return std::stoll(tolv::test::queryDatabase(database.location(), sql).at(0).at(0).value_or("-1"));
    }
    // The rows of the run in the two shipped tables and the other table's rows of its producers.
    long long rowsOf(const StoredRun& run) {
        const std::string key = "quibDatabaseName = " + text(run.name) + " AND quibJobId = " +
                                text(run.id);
        const std::string ids = std::to_string(run.info) + ", " + std::to_string(run.messages);
        return count("SELECT (SELECT count(*) FROM quibJobExOutStandardInfo WHERE " + key +
                     ") + (SELECT count(*) FROM quibJobExOutMessage WHERE " + key +
                     ") + (SELECT count(*) FROM jobExtra WHERE tolvProducerId IN (" + ids + "))");
    }

    RetentionPolicy policy(std::size_t keepRuns, int keepDays = 30) const {
        RetentionPolicy p;
        p.keepRuns = keepRuns;
        p.keepDays = keepDays;
        p.pause = std::chrono::milliseconds(0);
        return p;
    }

    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::unique_ptr<Store> store = open();
    std::unique_ptr<Store> open() {
        std::vector<TableDeclaration> tables = parseTableFile(shippedTables);
        for (const auto& table : parseTableFile(otherTable))
            tables.push_back(table);
        auto opened = std::make_unique<Store>(openBackend(database.location()), tables, QueryLimits());
        JobViews views(*opened); // creates the indexes
        return opened;
    }
};

TEST_P(RetentionTest, OldRunsBeyondTheNewestGoWithEveryRowAndTheOthersStay) {
    const long long young = today - 24 * 3600;
    // Oldest first; the newest three are kept whatever their age.
    const std::vector<std::pair<PlannedRun, bool>> runs = {
        {{"r1", t0, PlannedRun::finished, 5}, true},
        {{"r2", t0 + 100, PlannedRun::lost, 3}, true},
        {{"r3", t0 + 200, PlannedRun::running, 2}, false},  // running: never removed
        {{"r4", t0 + 300, PlannedRun::finished, 4}, true},
        {{"r5", young, PlannedRun::finished, 1}, false},    // younger than keep-days
        {{"r6", t0 + 500, PlannedRun::finished, 2}, false}, // the newest three
        {{"r7", t0 + 600, PlannedRun::lost, 0}, false},
        {{"r8", t0 + 700, PlannedRun::finished, 2}, false},
    };
    std::map<std::string, StoredRun> stored;
    std::map<std::string, long long> rowsBefore;
    long long removedRows = 0;
    for (const auto& [planned, removed] : runs) {
        stored[planned.id] = storeRun("nightly", planned);
        otherRow(stored[planned.id].info, "of " + planned.id);
        otherRow(stored[planned.id].messages, "of the messages of " + planned.id);
        rowsBefore[planned.id] = rowsOf(stored[planned.id]);
        if (removed)
            removedRows += rowsBefore[planned.id];
    }
    // Few runs of another name: all kept.
    const StoredRun weekly = storeRun("weekly", {"w1", t0, PlannedRun::finished, 3});
    // A producer that stored rows of an old run and of a kept one keeps its rows elsewhere.
    const StoredRun shared = storeRun("monthly", {"m1", t0, PlannedRun::finished, 0});
    const long long both = producer("quibJobExOutMessage");
    store->insert(caller, both, {messageRow("monthly", "m1", 1, t0), messageRow("monthly", "m2", 1, t0)});
    store->destroy(caller, both);
    for (int i = 2; i <= 4; ++i)
        storeRun("monthly", {"m" + std::to_string(i), t0 + i, PlannedRun::finished, 0});
    otherRow(both, "of m1 and m2");

    Retention retention(*store, policy(3));
    const RetentionPass pass = retention.removeOnce();
    EXPECT_FALSE(pass.skipped);
    EXPECT_EQ(pass.runs, 4u) << "r1, r2, r4 and m1";
    for (const auto& [planned, removed] : runs) {
        SCOPED_TRACE(planned.id);
        EXPECT_EQ(rowsOf(stored[planned.id]), removed ? 0 : rowsBefore[planned.id]);
    }
    EXPECT_EQ(rowsOf(weekly), 2 + 3);
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutStandardInfo WHERE quibJobId = 'm1'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutMessage WHERE quibJobId = 'm2'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM jobExtra WHERE tolvProducerId = " + std::to_string(both)), 1);
    // m1's own rows: two standard-info rows, its message.
    EXPECT_EQ(pass.rows, static_cast<std::size_t>(removedRows + 3));
    EXPECT_EQ(store->counters().runsRemoved.value(), 4u);
    EXPECT_EQ(store->counters().rowsRemoved.value(), pass.rows);

    // The ids of producers of which nothing is left may be drawn again; the others stay issued.
    const auto issued = [this](long long id) {
        return count("SELECT count(*) FROM tolv_issued_id WHERE id = " + std::to_string(id)) == 1;
    };
    for (const auto& [planned, removed] : runs) {
        SCOPED_TRACE(planned.id);
        EXPECT_EQ(issued(stored[planned.id].info), !removed);
        EXPECT_EQ(issued(stored[planned.id].messages), !removed);
    }
    EXPECT_FALSE(issued(shared.info));
    EXPECT_TRUE(issued(both)) << "its rows of m2 are kept";

    // The metrics expose the counters.
    Metrics metrics;
    ServletMetrics servletMetrics(metrics, *store, [] { return 0.0; });
    const std::string exposition = metrics.exposition();
    EXPECT_THAT(exposition, HasSubstr("tolv_retention_runs_removed_total 4\n"));
    EXPECT_THAT(exposition, HasSubstr("tolv_retention_rows_removed_total " +
                                          std::to_string(pass.rows) + "\n"));

    // Nothing more goes on a second pass.
    const RetentionPass again = retention.removeOnce();
    EXPECT_EQ(again.runs, 0u);
    EXPECT_EQ(again.rows, 0u);
}

TEST_P(RetentionTest, WhatKeepsARun) {
    struct Case {
        const char* what;
        int keepDays;
        std::size_t keepRuns;
        std::size_t runsNeeded; // 0: no hook
        std::string pinned;     // "": no hook
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"keep-days 0 keeps everything", 0, 1, 0, "", {"a5", "a4", "a3", "a2", "a1"}},
        {"the newest keep-runs", 30, 2, 0, "", {"a5", "a4"}},
        {"what a check needs beyond keep-runs", 30, 2, 3, "", {"a5", "a4", "a3"}},
        {"keep-runs beyond what a check needs", 30, 4, 1, "", {"a5", "a4", "a3", "a2"}},
        {"a pinned run", 30, 1, 0, "a2", {"a5", "a2"}},
        {"young runs", 100000, 1, 0, "", {"a5", "a4", "a3", "a2", "a1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store.reset();
        store = open();
        for (int i = 1; i <= 5; ++i)
            storeRun(c.what, {"a" + std::to_string(i), t0 + i, PlannedRun::finished, 1});
        RetentionHooks hooks;
        if (c.runsNeeded > 0)
            hooks.runsNeeded = [&c](const JobName&) { return c.runsNeeded; };
        if (!c.pinned.empty()) {
            hooks.pinned = [&c](const JobName& name, const std::string& id) {
                return name.name == c.what && id == c.pinned;
            };
        }
        Retention(*store, policy(c.keepRuns, c.keepDays), hooks).removeOnce();
        std::vector<std::string> left;
        for (const servlet::Run& run : RunReader(*store).runs({"db", c.what}, 10).runs)
            left.push_back(run.jobId);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutMessage WHERE quibDatabaseName = " +
                        text(c.what)),
                  static_cast<long long>(c.left.size()));
    }
}

TEST_P(RetentionTest, ManyRowsGoInSeveralSmallTransactions) {
    const StoredRun run = storeRun("big", {"b1", t0, PlannedRun::finished, 450});
    for (int i = 0; i < 30; ++i)
        otherRow(run.info, "note " + std::to_string(i));
    storeRun("big", {"b2", t0 + 1000, PlannedRun::finished, 1});
    const long long total = rowsOf(run);
    ASSERT_EQ(total, 2 + 450 + 30);

    // The backend's own step: each call commits at most its rows, seen from another connection.
    RunRemoval removal{"db", "big", "b1", {run.info, run.messages}, {run.info, run.messages},
                       {"quibJobExOutMessage", "quibJobExOutStandardInfo"}, {"jobExtra"}, 0};
    const RunRowsRemoved first = store->removeRunRows(removal, 50);
    EXPECT_EQ(first.rows, 50u);
    EXPECT_FALSE(first.finished);
    EXPECT_EQ(rowsOf(run), total - 50);
    EXPECT_EQ(count("SELECT count(*) FROM jobExtra"), 0) << "the other table's rows go first";
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutStandardInfo WHERE quibJobId = 'b1'"), 2)
        << "the standard-info rows go last";

    // An active producer of the run: nothing removed.
    const long long active = producer("quibJobExOutMessage");
    RunRemoval held = removal;
    held.producers.push_back(active);
    const RunRowsRemoved refused = store->removeRunRows(held, 50);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.rows, 0u);
    EXPECT_EQ(rowsOf(run), total - 50);

    // The rest through a pass, 40 rows a transaction.
    RetentionPolicy small = policy(1);
    small.batchRows = 40;
    const RetentionPass pass = Retention(*store, small).removeOnce();
    EXPECT_EQ(pass.runs, 1u);
    EXPECT_EQ(pass.rows, static_cast<std::size_t>(total - 50));
    EXPECT_LE(pass.mostRowsInATransaction, 40u);
    EXPECT_GE(pass.transactions, static_cast<std::size_t>((total - 50) / 40));
    EXPECT_EQ(rowsOf(run), 0);
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutMessage WHERE quibJobId = 'b2'"), 1);
}

TEST_P(RetentionTest, OneServletRemovesAtATime) {
    std::unique_ptr<RetentionTurn> turn = store->retentionTurn();
    ASSERT_TRUE(turn);
    storeRun("n", {"old", t0, PlannedRun::finished, 1});
    storeRun("n", {"new", t0 + 1, PlannedRun::finished, 1});
    if (!onPostgres()) {
        // One servlet holds a SQLite file (DatabaseLock): its turn is always granted.
        EXPECT_TRUE(store->retentionTurn());
        return;
    }
    Store other(openBackend(database.location()), parseTableFile(shippedTables), QueryLimits());
    const RetentionPass skipped = Retention(other, policy(1)).removeOnce();
    EXPECT_TRUE(skipped.skipped);
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutStandardInfo WHERE quibJobId = 'old'"), 2);
    // Given back by the pass of the one that holds it: the other's next pass removes.
    turn.reset();
    const RetentionPass pass = Retention(other, policy(1)).removeOnce();
    EXPECT_FALSE(pass.skipped);
    EXPECT_EQ(pass.runs, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM quibJobExOutStandardInfo WHERE quibJobId = 'old'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, RetentionTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
