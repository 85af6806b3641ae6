// tolv-servlet as a process: execute, its bounds and what it costs.
#include "ServletStoresFixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;

// Sends queries through the servlet's execute operation and checks which statements are refused
// and in what words, what an oversized result costs the process in memory, and in what form values
// come back. Each test registers a producer first and passes its id with the query; op() hands
// back the parsed reply. The tests run once per store, and onPostgres() picks the cases and
// messages that belong to one of them. A refusal is read as a chain of messages, with the
// servlet's own sentence at the front and the cause at the back.
class ServletExecuteTest : public ServletTest {};

// Collects statements that must be refused, runs them one after another against the same servlet
// and then checks that neither the stored row nor the database's settings moved. Running them in
// sequence matters: a refused query must also leave the servlet fit to answer the next one.
TEST_P(ServletExecuteTest, ExecuteRunsOneReadOnlySelectWithinBounds) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    // One stored row gives the DELETE and UPDATE cases something to change, so the comparison
    // after the loop would show a statement that got through.
    ASSERT_EQ(
        op("insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "kept", "1")}})
            .first(),
        "1");
    // The recursion has no end of its own. Counting its rows therefore runs until the time bound
    // stops it, while a LIMIT cuts it to an exact number of rows, which lets the same text probe
    // the row bound from both sides.
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    struct Case {
        const char* name;
        std::string select;
        // The start of the last message in the chain. Only the beginning is compared, so anything
        // a database adds behind it does not matter.
        std::string inner;
    };
    // The bounds, in the same words on both backends.
    std::vector<Case> refused = {
        {"endless query", endless + "SELECT count(*) FROM c", "the query ran longer than 2000 ms"},
        {"too many rows", endless + "SELECT x FROM c LIMIT 20000",
         "the query returns more than 10000 rows"},
    };
    // The shared ending of PostgreSQL's refusals, so that a case reads, for example, "cannot
    // execute DELETE in a read-only transaction".
    const std::string readOnly = "in a read-only transaction";
    // SQLite answers "not authorized" for a denied action and "access to ... is prohibited" for a
    // denied column, whereas VACUUM and a second statement are turned down in the servlet's words.
    // The ATTACH case names a file in the work directory so that its absence can be checked
    // afterwards.
    const std::vector<Case> sqlite = {
        {"DELETE", "DELETE FROM quibJobExOutMessage", "not authorized"},
        {"UPDATE", "UPDATE quibJobExOutMessage SET value = 'x'", "not authorized"},
        {"INSERT", "INSERT INTO quibJobExOutMessage SELECT * FROM quibJobExOutMessage",
         "not authorized"},
        {"DROP", "DROP TABLE quibJobExOutMessage", "not authorized"},
        {"CREATE", "CREATE TABLE t (a)", "not authorized"},
        {"ATTACH", "ATTACH DATABASE '" + dir.path() + "/other.db' AS other", "not authorized"},
        {"PRAGMA write", "PRAGMA journal_mode = DELETE", "not authorized"},
        {"PRAGMA user_version", "PRAGMA user_version = 5", "not authorized"},
        {"VACUUM", "VACUUM", "only SELECT statements may be executed"},
        {"two statements", "SELECT 1; DELETE FROM quibJobExOutMessage",
         "only one statement may be executed"},
        {"syntax error", "SELEKT 1", "near \"SELEKT\": syntax error"},
        {"too long a value", "SELECT zeroblob(2000000)", "string or blob too big"},
        {"too much memory",
         "SELECT " +
             [] {
                 // Makes 21 values of 1000000 bytes, 21000000 in total. Each is small enough to
                 // avoid the "string or blob too big" refusal, so it is their sum that runs into
                 // the memory bound of 8388608 bytes.
                 std::string values = "randomblob(1000000)";
                 for (int i = 0; i < 20; ++i)
                     values += ", randomblob(1000000)";
                 return values;
             }(),
         "the query needs more than 8388608 bytes of memory"},
        {"the servlet's own tables", "SELECT predicate FROM tolv_producer",
         "access to tolv_producer.predicate is prohibited"},
        {"the alerts", "SELECT document FROM tolv_alert",
         "access to tolv_alert.document is prohibited"},
        {"the check states", "SELECT state FROM tolv_check_state",
         "access to tolv_check_state.state is prohibited"},
    };
    // Several layers refuse here, and the message tells which one did. The read-only transaction
    // stops writes, even one hidden in a WITH clause. Missing rights stop functions such as
    // pg_advisory_lock, which a read-only transaction would allow and whose session lock outlives
    // a rollback. Statements such as SHOW and COPY are turned down as not being a SELECT. The size
    // cases differ in the same way: one value of 2000000 bytes is too long by itself, while 20
    // rows of 1000000 bytes pass singly and exceed the reply's 8388608 bytes together.
    const std::vector<Case> postgres = {
        {"DELETE", "DELETE FROM quibJobExOutMessage", "cannot execute DELETE " + readOnly},
        {"UPDATE", "UPDATE quibJobExOutMessage SET value = 'x'",
         "cannot execute UPDATE " + readOnly},
        {"INSERT", "INSERT INTO quibJobExOutMessage (value) SELECT value FROM quibJobExOutMessage",
         "cannot execute INSERT " + readOnly},
        {"DROP", "DROP TABLE quibJobExOutMessage", "cannot execute DROP TABLE " + readOnly},
        {"CREATE", "CREATE TABLE t (a int)", "cannot execute CREATE TABLE " + readOnly},
        {"data-modifying CTE",
         "WITH d AS (DELETE FROM quibJobExOutMessage RETURNING 1) SELECT count(*) FROM d",
         "cannot execute SELECT " + readOnly},
        {"FOR UPDATE", "SELECT * FROM quibJobExOutMessage FOR UPDATE",
         "cannot execute SELECT FOR UPDATE " + readOnly},
        {"nextval", "SELECT nextval('counter')", "cannot execute nextval() " + readOnly},
        {"advisory lock", "SELECT pg_advisory_lock(1)",
         "permission denied for function pg_advisory_lock"},
        {"shared advisory lock", "SELECT pg_try_advisory_lock_shared(7630081002)",
         "permission denied for function pg_try_advisory_lock_shared"},
        {"set_config", "SELECT set_config('statement_timeout', '0', false)",
         "permission denied for function set_config"},
        {"pg_terminate_backend", "SELECT pg_terminate_backend(pg_backend_pid())",
         "permission denied for function pg_terminate_backend"},
        // What the rollback does not take back, and the catalogues of roles, databases and
        // sessions, and what names or measures other databases.
        {"WAL message", "SELECT pg_logical_emit_message(false, 'p', repeat('x', 100000))",
         "permission denied for function pg_logical_emit_message"},
        {"WAL message of bytes", "SELECT pg_logical_emit_message(false, 'p', '\\x00'::bytea)",
         "permission denied for function pg_logical_emit_message"},
        {"notification", "SELECT pg_notify('c', 'x')", "permission denied for function pg_notify"},
        {"transaction id", "SELECT txid_current()", "permission denied for function txid_current"},
        {"transaction id, new name", "SELECT pg_current_xact_id()",
         "permission denied for function pg_current_xact_id"},
        {"large object", "SELECT lo_create(0)", "permission denied for function lo_create"},
        {"large object from bytes", "SELECT lo_from_bytea(0, '\\x00')",
         "permission denied for function lo_from_bytea"},
        {"roles", "SELECT rolname FROM pg_roles", "permission denied for view pg_roles"},
        {"users", "SELECT usename FROM pg_user", "permission denied for view pg_user"},
        {"password hashes", "SELECT rolpassword FROM pg_authid",
         "permission denied for table pg_authid"},
        {"password hashes by a view", "SELECT passwd FROM pg_shadow",
         "permission denied for view pg_shadow"},
        {"databases", "SELECT datname FROM pg_database", "permission denied for table pg_database"},
        {"sessions", "SELECT query FROM pg_stat_activity",
         "permission denied for view pg_stat_activity"},
        {"sessions by a function", "SELECT query FROM pg_stat_get_activity(NULL)",
         "permission denied for function pg_stat_get_activity"},
        {"memberships of roles", "SELECT roleid, member FROM pg_auth_members",
         "permission denied for table pg_auth_members"},
        {"groups", "SELECT groname, grolist FROM pg_group", "permission denied for view pg_group"},
        {"settings of roles", "SELECT setconfig FROM pg_db_role_setting",
         "permission denied for table pg_db_role_setting"},
        {"databases by their statistics", "SELECT datname FROM pg_stat_database",
         "permission denied for view pg_stat_database"},
        {"databases by their conflicts", "SELECT datname FROM pg_stat_database_conflicts",
         "permission denied for view pg_stat_database_conflicts"},
        {"databases by prepared transactions", "SELECT database, owner FROM pg_prepared_xacts",
         "permission denied for view pg_prepared_xacts"},
        {"databases by replication slots", "SELECT database FROM pg_replication_slots",
         "permission denied for view pg_replication_slots"},
        {"databases by their maintenance", "SELECT datname FROM pg_stat_progress_vacuum",
         "permission denied for function pg_stat_get_progress_info"},
        {"a database's size", "SELECT pg_database_size('postgres')",
         "permission denied for function pg_database_size"},
        {"a database's size by OID", "SELECT pg_database_size(1::oid)",
         "permission denied for function pg_database_size"},
        {"a database's rights", "SELECT has_database_privilege('postgres', 'CONNECT')",
         "permission denied for function has_database_privilege"},
        {"a database's rights by OID", "SELECT has_database_privilege(1::oid, 'CONNECT')",
         "permission denied for function has_database_privilege"},
        {"a database named by OID", "SELECT pg_describe_object('pg_database'::regclass, 1, 0)",
         "permission denied for function pg_describe_object"},
        {"a database named by OID, as an identity",
         "SELECT * FROM pg_identify_object('pg_database'::regclass, 1, 0)",
         "permission denied for function pg_identify_object"},
        {"pg_sleep", "SELECT pg_sleep(10)", "the query ran longer than 2000 ms"},
        {"two statements", "SELECT 1; DELETE FROM quibJobExOutMessage",
         "cannot insert multiple commands into a prepared statement"},
        {"a setting", "SET statement_timeout = 0", "only SELECT statements may be executed"},
        {"COPY", "COPY quibJobExOutMessage TO STDOUT", "only SELECT statements may be executed"},
        {"SHOW", "SHOW work_mem", "only SELECT statements may be executed"},
        {"EXPLAIN", "EXPLAIN SELECT 1", "only SELECT statements may be executed"},
        {"bookkeeping", "SELECT predicate FROM tolv_producer",
         "permission denied for table tolv_producer"},
        {"the alerts", "SELECT document FROM tolv_alert", "permission denied for table tolv_alert"},
        {"the deliveries", "SELECT channel FROM tolv_delivery",
         "permission denied for table tolv_delivery"},
        {"bookkeeping through a function",
         "SELECT query_to_xml('SELECT * FROM tolv_secret', true, false, '')",
         "permission denied for table tolv_secret"},
        {"another role", "SELECT query_to_xml('SET ROLE postgres', true, false, '')",
         "SET is not allowed in a non-volatile function"},
        // The reader role is the transaction's: nothing of the query may take the servlet's back.
        {"the role back by a DO block", "DO $$BEGIN RESET ROLE; END$$",
         "permission denied for language plpgsql"},
        {"the role back by a setting", "SELECT set_config('role', 'none', true)",
         "permission denied for function set_config"},
        {"the role back alone", "RESET ROLE", "only SELECT statements may be executed"},
        {"syntax error", "SELEKT 1", "syntax error at or near \"SELEKT\""},
        {"too long a value", "SELECT repeat('x', 2000000)", "string or blob too big"},
        {"too long a value among NULLs", "SELECT NULL, repeat('x', 2000000), NULL",
         "string or blob too big"},
        {"closing the wrapper", "SELECT 1) AS q0, (SELECT repeat('x', 2000000)",
         "syntax error at or near \")\""},
        {"a comment left open", "SELECT repeat('x', 2000000) /*", "unterminated /* comment"},
        {"huge reply", "SELECT repeat('x', 1000000) FROM generate_series(1, 20)",
         "the query returns more than 8388608 bytes"},
    };
    if (onPostgres()) {
        // The nextval case needs a sequence that exists and that the querying role may use.
        // Without the grant the query would fail on missing rights and show nothing about the
        // read-only transaction.
        administer(db, "CREATE SEQUENCE counter; GRANT USAGE, SELECT ON counter TO PUBLIC");
        refused.insert(refused.end(), postgres.begin(), postgres.end());
    } else {
        // Adds the store's own cases behind the two shared ones, so a single loop serves both
        // stores.
        refused.insert(refused.end(), sqlite.begin(), sqlite.end());
    }
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A steady clock is unaffected by changes of the system time, which could otherwise
        // distort the measured duration.
        const auto started = std::chrono::steady_clock::now();
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", c.select}});
        // Leaves room above the 2000 ms query bound for a slow machine, yet stays below the 10
        // seconds that the pg_sleep case asks for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        // Leaves the test if the query was answered after all, because front() and back() below
        // need a message to read.
        ASSERT_TRUE(reply.isException);
        // The front message is compared whole and must repeat the refused statement as it was
        // sent.
        EXPECT_EQ(reply.messages.front(), "Connot execute query: " + c.select);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
    }
    // The value of the one row inserted at the top: no refused statement added, changed or removed
    // a row of this producer.
    EXPECT_EQ(storedValues(id), std::vector<std::string>{"1"});
    if (onPostgres()) {
        // The next query on the pooled connection runs as the reader, under the bound, and no
        // reader session holds a lock that an earlier query took.
        const ParsedReply after = op(
            "execute", {{"producerId", std::to_string(id)},
                        {"select", "SELECT current_user, current_setting('statement_timeout')"}});
        ASSERT_EQ(after.rows.size(), 1u) << after.allMessages();
        EXPECT_EQ(after.rows[0][0].rfind("tolv_reader_", 0), 0u);
        // The 2000 ms bound as PostgreSQL prints it. It must still hold after the cases that tried
        // to change statement_timeout.
        EXPECT_EQ(after.rows[0][1], "2s");
        // Proves that sessions with this application name exist. Otherwise the lock count below
        // would be zero simply because its join found no session.
        EXPECT_NE(count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND application_name = 'tolv-servlet reader'"),
                  "0");
        EXPECT_EQ(count("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE l.locktype = 'advisory' AND a.application_name = 'tolv-servlet "
                        "reader'"),
                  "0");
    } else {
        EXPECT_EQ(count("PRAGMA journal_mode"), "wal");
        // The refused statement would have set 5.
        EXPECT_EQ(count("PRAGMA user_version"), "0");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other.db"));
    }
    // Exactly 10000 rows are still answered, so the row bound is inclusive; the refused case above
    // asked for 20000.
    EXPECT_EQ(op("execute", {{"producerId", std::to_string(id)},
                             {"select", endless + "SELECT x FROM c LIMIT 10000"}})
                  .rows.size(),
              10000u);
}

// A query's peak stays under 3 x the 8 MiB reply bound. AddressSanitizer keeps
// freed buffers in quarantine, so there the peak holds every buffer the query
// used, not only those it held at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr long queryPeakBoundKiB = 8 * 8 * 1024;
#else
// 24576 KiB, that is 24 MiB; the branch for AddressSanitizer allows 65536 KiB.
constexpr long queryPeakBoundKiB = 3 * 8 * 1024;
#endif

// Measures the servlet process from outside while it refuses results far larger than its bounds. A
// servlet that fetched the whole result before checking its size would give the right message and
// still fail here.
TEST_P(ServletExecuteTest, AQueryOverTheBoundsCostsTheServletLittleMemory) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    // Repeats one expression as a comma-separated select list. The value is written once before
    // the loop, so the loop starts at 1 and a count of 4 gives four columns.
    const auto values = [](const std::string& value, int count) {
        std::string list = value;
        for (int i = 1; i < count; ++i)
            list += ", " + value;
        return list;
    };
    struct Case {
        const char* name;
        std::string select;
        std::string inner;
    };
    // Each case trips a different bound. One value of 100000000 bytes is too long by itself. Forty
    // columns of 900000 bytes make a row of 36000000, over the 4194304 a row may hold. Four such
    // columns make 3600000, which passes as a row, but ten of those rows exceed the reply's
    // 8388608 bytes.
    const std::vector<Case> postgres = {
        {"a huge value", "SELECT repeat('x', 100000000)", "string or blob too big"},
        {"a huge row", "SELECT " + values("repeat('x', 900000)", 40),
         "a row of the result holds more than 4194304 bytes"},
        {"a huge row beside a NULL", "SELECT NULL::text, " + values("repeat('x', 900000)", 40),
         "a row of the result holds more than 4194304 bytes"},
        {"huge rows", "SELECT " + values("repeat('x', 900000)", 4) + " FROM generate_series(1, 10)",
         "the query returns more than 8388608 bytes"},
    };
    // The forty blobs meet SQLite's memory bound where PostgreSQL's case meets the row bound, so
    // the expected messages differ.
    const std::vector<Case> sqlite = {
        {"a huge value", "SELECT zeroblob(200000000)", "string or blob too big"},
        {"a huge row", "SELECT " + values("zeroblob(900000)", 40),
         "the query needs more than 8388608 bytes of memory"},
    };
    // Both operands are vectors of the same type, so the reference binds to one of them without a
    // copy.
    const std::vector<Case>& cases = onPostgres() ? postgres : sqlite;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resident size just before the query is the base, which keeps what the process
        // already held out of the figure.
        const long before = memoryKiB(servlet->pid(), "VmRSS:");
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", c.select}});
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
        // VmHWM is the highest resident size the process has reached so far, not that of this
        // query alone. A peak from an earlier case therefore still counts in the later ones.
        EXPECT_LT(memoryKiB(servlet->pid(), "VmHWM:") - before, queryPeakBoundKiB)
            << "KiB more at the peak";
    }
}

// Runs one query directly on the database and again through execute, and requires the same cells
// from both. The database thus supplies the expected text of floats, arrays, bytea and the rest,
// and none of it is written out here.
TEST_P(ServletExecuteTest, ExecuteAnswersValuesAsTheDatabaseWritesThem) {
    if (!onPostgres())
        GTEST_SKIP() << "the values' text forms are PostgreSQL's";
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_EQ(op("insert", {{"producerId", std::to_string(id)},
                            {"insert", messageRow("7", "first", "<&> \xc3\xa9")},
                            {"insert", messageRow("7", "second", "")}})
                  .first(),
              "2");
    // PostgreSQL folds an unquoted quibJobId to lower case, yet the reply must name it as
    // declared. "Name" is quoted and keeps its capital, and the two columns called dup must both
    // come back, in their places.
    const std::string select =
        "SELECT quibJobId, name AS \"Name\", value, 42 AS n, 2.5::float8 AS r, 1e40::numeric AS "
        "big, NULL::int AS missing, '\\x00ff0a'::bytea AS b, true AS yes, '10.0.0.1'::inet AS "
        "host, ARRAY[1, NULL] AS a, ROW(NULL, 'x') AS rec, 'ab'::char(4) AS padded, 1 AS dup, 2 "
        "AS dup, now()::date AS day FROM quibJobExOutMessage ORDER BY rowid";
    Rows expected;
    for (const auto& row : queryDatabase(db, select)) {
        expected.emplace_back();
        // NULL is expected as an empty string, because the reply writes the same empty cell for a
        // NULL and an empty text.
        for (const auto& value : row)
            expected.back().push_back(value.value_or(""));
    }
    // Confirms that both inserted rows were read, so the comparison below cannot succeed on two
    // empty results.
    ASSERT_EQ(expected.size(), 2u);
    const std::vector<std::string> names = {"quibJobId", "Name", "value", "n",    "r", "big",
                                            "missing",   "b",    "yes",   "host", "a", "rec",
                                            "padded",    "dup",  "dup",   "day"};
    // The select must work whatever closes it. With " -- the end;" the semicolon belongs to the
    // comment, and the comment swallows anything placed behind it on the same line.
    for (const std::string ending : {"", ";", " ;\n", " -- the end;", " /* the end */ ;"}) {
        SCOPED_TRACE(ending);
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", select + ending}});
        EXPECT_EQ(reply.columns, names) << reply.allMessages();
        EXPECT_EQ(reply.rows, expected);
    }
}


// Creates the runs of the TEST_P bodies above, one for each entry of allBackends; backendName
// labels them in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, ServletExecuteTest, ::testing::ValuesIn(allBackends), backendName);

} // namespace
} // namespace tolv::test
