// tolv-servlet as a process, driven over HTTP: every operation, the refusals,
// retention, expiry, persistence, concurrency and a kill in the middle of a run.
#include "ServletProcess.h"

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
using Rows = std::vector<std::vector<std::string>>;

// Every test of this suite runs on each backend.
class ServletTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { ASSERT_TRUE(servlet->started()); }
    bool onPostgres() const { return GetParam() == Backend::postgresql; }

    ParsedReply op(const std::string& operation, const Params& params) {
        return call(*servlet, operation, params).parsed();
    }
    ParsedReply op(const std::string& operation, long long id) {
        return op(operation, {{"producerId", std::to_string(id)}});
    }
    void restart() {
        servlet.reset();
        servlet = std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
        ASSERT_TRUE(servlet->started());
    }
    // The value column of a producer's rows, oldest first (rowid: the order of storing).
    std::vector<std::string> storedValues(long long id) {
        std::vector<std::string> values;
        for (const auto& row :
             queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                   std::to_string(id) + " ORDER BY rowid")) {
            values.push_back(row[0].value_or("NULL"));
        }
        return values;
    }
    std::string count(const std::string& sql) {
        return queryDatabase(db, sql).at(0).at(0).value_or("");
    }
    // How many tables named `name` (in any case) the database holds.
    std::string tableCount(const std::string& name) {
        return count(onPostgres()
                         ? "SELECT count(*) FROM pg_tables WHERE tablename = lower('" + name + "')"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                               name + "' COLLATE NOCASE");
    }

    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::string db = database.location();
    std::unique_ptr<ServletProcess> servlet =
        std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
};

std::string column(const ParsedReply& reply, const std::string& name) {
    for (std::size_t i = 0; i < reply.columns.size(); ++i) {
        if (reply.columns[i] == name && !reply.rows.empty())
            return reply.rows[0].at(i);
    }
    return "(no column " + name + ")";
}

TEST_P(ServletTest, EveryOperationAnswersAndAWithdrawnIdIsRefused) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    const std::string pid = std::to_string(id);

    EXPECT_EQ(op("getBufferSize", id).first(), "100");
    EXPECT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", "10"}}).first(), "10");
    EXPECT_EQ(op("getBufferSize", id).first(), "10");
    EXPECT_EQ(op("setTerminationInterval", {{"producerId", pid}, {"terminationInterval", "60000"}})
                  .first(),
              "60000");
    EXPECT_EQ(op("insert", {{"producerId", pid},
                            {"insert", messageRow("7", "comment", "I''ve started...")},
                            {"insert", messageRow("7", "counter", "0")}})
                  .first(),
              "2");
    EXPECT_EQ(op("insert", id).first(), "0"); // a flush of an empty local buffer
    EXPECT_EQ(op("insert", {{"producerId", pid},
                            {"insert", messageRow("7", "same", "twice")},
                            {"insert", messageRow("7", "same", "twice")}})
                  .first(),
              "2");

    const ParsedReply status = op("getStatus", id);
    ASSERT_EQ(status.rows.size(), 1u);
    EXPECT_EQ(status.first(), "active");
    EXPECT_EQ(column(status, "producerId"), pid);
    EXPECT_EQ(column(status, "tableName"), "quibJobExOutMessage");
    EXPECT_EQ(column(status, "predicate"), jobPredicate("7"));
    EXPECT_EQ(column(status, "terminationInterval"), "60000");
    EXPECT_EQ(column(status, "bufferSize"), "10");
    EXPECT_EQ(column(status, "rowsStored"), "4");

    const ParsedReply rows =
        op("execute", {{"producerId", pid},
                       {"select", "SELECT name, value, NULL AS missing FROM quibJobExOutMessage "
                                  "ORDER BY rowid LIMIT 2"}});
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"name", "value", "missing"})) << rows.allMessages();
    EXPECT_EQ(rows.rows, (Rows{{"comment", "I've started...", ""}, {"counter", "0", ""}}));

    EXPECT_EQ(op("destroy", id).first(), pid);
    for (const char* operation : {"getStatus", "getBufferSize", "insert", "destroy", "execute"}) {
        SCOPED_TRACE(operation);
        const ParsedReply refused = op(
            operation,
            {{"producerId", pid}, {"select", "SELECT 1"}, {"insert", messageRow("7", "x", "y")}});
        ASSERT_TRUE(refused.isException);
        EXPECT_NE(
            refused.messages.back().find("producerId: " + pid + " (unknown, withdrawn or expired)"),
            std::string::npos)
            << refused.allMessages();
    }
    // The rows outlive the producer.
    EXPECT_EQ(storedValues(id),
              (std::vector<std::string>{"I've started...", "0", "twice", "twice"}));
}

TEST_P(ServletTest, ProducerIdsAreRandomAndNeverIssuedTwice) {
    std::set<long long> issued;
    for (int i = 0; i < 40; ++i) {
        const long long id = registerProducer(*servlet, "quibJobExOutMessage", "");
        ASSERT_GT(id, 0);
        ASSERT_LE(id, 2147483647);
        EXPECT_TRUE(issued.insert(id).second) << "id " << id << " issued twice";
        if (i % 2 == 0) {
            EXPECT_EQ(op("destroy", id).first(), std::to_string(id));
        }
    }
    // Counting ids would span 39; random ones spread over the 31-bit range.
    EXPECT_GT(*issued.rbegin() - *issued.begin(), 1000000) << "ids look sequential";
    restart();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(issued.insert(registerProducer(*servlet, "quibJobExOutMessage", "")).second);
}

TEST_P(ServletTest, RefusalsAnswerAnExceptionChain) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    struct Case {
        const char* name;
        std::string operation;
        Params params;
        int status;
        std::string outer;
        std::string inner;
    };
    const Params registration = {
        {"tableName", "quibJobExOutMessage"}, {"flags", "0"}, {"terminationInterval", "1000"}};
    const auto with = [](Params params, std::pair<std::string, std::string> extra) {
        params.push_back(std::move(extra));
        return params;
    };
    const std::vector<Case> cases = {
        {"producerId not a number",
         "getStatus",
         {{"producerId", "abc"}},
         400,
         "Cannot get status: abc",
         "Non Integer parameter producerId: abc"},
        {"producerId with trailing text",
         "getBufferSize",
         {{"producerId", pid + "x"}},
         400,
         "Cannot get BufferSize for producerId: " + pid + "x",
         "Non Integer parameter producerId: " + pid + "x"},
        {"producerId missing",
         "destroy",
         {},
         400,
         "Cannot destroy producer: ",
         "Missing parameter: producerId"},
        {"producerId twice",
         "getStatus",
         {{"producerId", pid}, {"producerId", pid}},
         400,
         "Cannot get status: ",
         "Parameter given more than once: producerId"},
        {"producerId unknown",
         "getStatus",
         {{"producerId", "987654"}},
         400,
         "Cannot get status: 987654",
         "Cannot get producer info for producerURL/producerId: 987654"},
        {"bufferSize 0",
         "setBufferSize",
         {{"producerId", pid}, {"bufferSize", "0"}},
         400,
         "Could not set BufferSize for producerId: " + pid,
         "Consumer servlet bufferSize < 1"},
        {"bufferSize negative",
         "setBufferSize",
         {{"producerId", pid}, {"bufferSize", "-3"}},
         400,
         "Could not set BufferSize for producerId: " + pid,
         "Consumer servlet bufferSize < 1"},
        {"bufferSize not a number",
         "setBufferSize",
         {{"producerId", pid}, {"bufferSize", "ten"}},
         400,
         "Could not set BufferSize for producerId: " + pid,
         "Non Integer parameter bufferSize: ten"},
        {"terminationInterval 0",
         "setTerminationInterval",
         {{"producerId", pid}, {"terminationInterval", "0"}},
         400,
         "Failed to modify expiration time for producerId: " + pid,
         "terminationInterval < 1"},
        {"unknown table",
         "CircularBufferProducer",
         {{"tableName", "noSuchTable"}, {"flags", "0"}, {"terminationInterval", "1000"}},
         400,
         "Cannot register CircularBufferProducer for table: noSuchTable",
         "table doesn't exist: noSuchTable"},
        {"predicate on an unknown column", "CircularBufferProducer",
         with(registration, {"predicate", "WHERE (nope='1')"}), 400,
         "Cannot register CircularBufferProducer for table: quibJobExOutMessage",
         "predicate names an unknown column of table quibJobExOutMessage: nope"},
        {"predicate past its bound of 4096 bytes", "CircularBufferProducer",
         with(registration,
              {"predicate", "WHERE (quibJobId='" + std::string(4097 - 20, '7') + "')"}),
         400, "Cannot register CircularBufferProducer for table: quibJobExOutMessage",
         "the predicate holds 4097 bytes, more than the 4096 a predicate may hold"},
        {"row past its bound of 65536 bytes", "insert",
         {{"producerId", pid}, {"insert", messageRow("7", "big", std::string(70000, 'v'))}}, 400,
         "Failed to insert", "the row holds 70"},
        {"predicate with OR", "CircularBufferProducer",
         with(registration, {"predicate", "WHERE (quibJobId='7' OR 1=1)"}), 400,
         "Cannot register CircularBufferProducer for table: quibJobExOutMessage",
         "Invalid query: "},
        {"flags not a number",
         "CircularBufferProducer",
         {{"tableName", "quibJobExOutMessage"}, {"flags", "x"}, {"terminationInterval", "1000"}},
         400,
         "Cannot register CircularBufferProducer for table: quibJobExOutMessage",
         "Non Integer parameter flags: x"},
        {"terminationInterval negative at registration",
         "CircularBufferProducer",
         {{"tableName", "quibJobExOutMessage"}, {"flags", "0"}, {"terminationInterval", "-5"}},
         400,
         "Cannot register CircularBufferProducer for table: quibJobExOutMessage",
         "terminationInterval < 1"},
        {"unknown operation",
         "dropEverything",
         {{"producerId", pid}},
         404,
         "Unrecognised Servlet Path: dropEverything",
         "Unrecognised Servlet Path: dropEverything"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply http = call(*servlet, c.operation, c.params);
        EXPECT_EQ(http.status, c.status);
        const ParsedReply reply = http.parsed();
        ASSERT_TRUE(reply.isException) << http.body;
        ASSERT_FALSE(reply.messages.empty());
        EXPECT_EQ(reply.messages.front().rfind(c.outer, 0), 0u) << reply.allMessages();
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
        EXPECT_FALSE(reply.types.front().empty());
        EXPECT_EQ(reply.types.size(), reply.messages.size());
    }
    EXPECT_EQ(op("getBufferSize", id).first(), "100"); // nothing of the above changed the producer
}

TEST_P(ServletTest, TableDescDeclaresATableOnce) {
    const std::string desc = "jobId TEXT, note TEXT, weight REAL";
    const long long id = registerProducer(*servlet, "jobNotes", "WHERE jobId='1'", desc);
    ASSERT_GT(id, 0);
    EXPECT_EQ(op("insert", {{"producerId", std::to_string(id)},
                            {"insert", "INSERT INTO jobNotes VALUES ('1', 'first', 2.5)"}})
                  .first(),
              "1");
    EXPECT_EQ(op("execute", {{"producerId", std::to_string(id)},
                             {"select", "SELECT note, weight FROM jobNotes"}})
                  .rows,
              (Rows{{"first", "2.5"}}));
    // Names of 63 bytes are taken on both backends, and a result column named like a declared
    // column comes back in its declared spelling.
    const std::string longest(63, 'L');
    ASSERT_GT(registerProducer(*servlet, longest, "", "jobId TEXT, " + longest + " TEXT"), 0);
    EXPECT_EQ(op("execute", {{"producerId", std::to_string(id)},
                             {"select", "SELECT jobId, " + longest + " FROM " + longest}})
                  .columns,
              (std::vector<std::string>{"jobId", longest}));
    // A text for a REAL column: SQLite keeps it as it is, PostgreSQL refuses the row.
    const HttpReply mistyped =
        call(*servlet, "insert",
             {{"producerId", std::to_string(id)},
              {"insert", "INSERT INTO jobNotes VALUES ('1', 'second', 'heavy')"}});
    EXPECT_EQ(mistyped.status, onPostgres() ? 400 : 200) << mistyped.body;
    EXPECT_EQ(count("SELECT count(*) FROM jobNotes"), onPostgres() ? "1" : "2");
    EXPECT_GT(registerProducer(*servlet, "JOBNOTES", "", "jobid text,note TEXT,  weight real"), 0);
    EXPECT_GT(registerProducer(*servlet, "jobNotes", "WHERE (note='x')"), 0);

    struct Case {
        const char* name;
        std::string table;
        std::string desc;
        std::string inner;
    };
    const std::vector<Case> refused = {
        {"other columns for a known table", "jobNotes", "jobId TEXT",
         "table jobNotes exists with other columns"},
        {"SQL after the list", "sneaky", "a TEXT); DROP TABLE quibJobExOutMessage; --",
         "Invalid tableDesc: "},
        {"type outside the list", "sneaky", "a BLOB", "Invalid tableDesc: "},
        {"type with a clause", "sneaky", "a TEXT DEFAULT 'x'", "Invalid tableDesc: "},
        {"column twice", "sneaky", "a TEXT, A INTEGER", "Invalid tableDesc: "},
        {"column name not a name", "sneaky", "\"a b\" TEXT", "Invalid tableDesc: "},
        {"servlet's own column", "sneaky", "tolvProducerId INTEGER", "Invalid tableDesc: "},
        {"the trim's rowid", "sneaky", "v TEXT, rowid INTEGER", "Invalid tableDesc: "},
        {"rowid by another name", "sneaky", "OID TEXT", "Invalid tableDesc: "},
        {"rowid by a third name", "sneaky", "_RowId_ REAL", "Invalid tableDesc: "},
        // PostgreSQL's system columns: refused alike on both backends, not a failure of the
        // database.
        {"system column xmin", "sneaky", "v TEXT, xmin TEXT", "Invalid tableDesc: "},
        {"system column xmax", "sneaky", "XMAX INTEGER", "Invalid tableDesc: "},
        {"system column cmin", "sneaky", "cmin REAL", "Invalid tableDesc: "},
        {"system column cmax", "sneaky", "cmax NUMERIC", "Invalid tableDesc: "},
        {"system column ctid", "sneaky", "ctid TEXT", "Invalid tableDesc: "},
        {"system column tableoid", "sneaky", "TableOid TEXT", "Invalid tableDesc: "},
        {"servlet's own table", "tolv_producer", "a TEXT", "Invalid table name: tolv_producer"},
        {"SQLite's own table", "sqlite_master", "a TEXT", "Invalid table name: sqlite_master"},
        {"table name not a name", "bad-name", "a TEXT", "Invalid table name: bad-name"},
        {"table name of 64 bytes", std::string(64, 't'), "a TEXT", "Invalid table name: "},
        {"column name of 64 bytes", "sneaky", std::string(64, 'c') + " TEXT",
         "Invalid tableDesc: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const HttpReply http = call(*servlet, "CircularBufferProducer",
                                    {{"tableName", c.table},
                                     {"predicate", ""},
                                     {"flags", "0"},
                                     {"terminationInterval", "1000"},
                                     {"tableDesc", c.desc}});
        EXPECT_EQ(http.status, 400);
        const ParsedReply reply = http.parsed();
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
    }
    EXPECT_EQ(tableCount("sneaky"), "0");
    EXPECT_EQ(tableCount("bad-name"), "0");
    EXPECT_EQ(tableCount("quibJobExOutMessage"), "1");
}

TEST_P(ServletTest, InsertStoresAllRowsOfARequestOrNone) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string good = messageRow("7", "counter", "0");
    struct Case {
        const char* name;
        std::string statement;
        std::string inner;
    };
    const std::vector<Case> refused = {
        {"breaks the predicate", messageRow("8", "counter", "1"),
         "the row does not satisfy the predicate"},
        {"NULL where the predicate wants a text",
         "INSERT into quibJobExOutMessage VALUES "
         "('localhost','quibDummyProducer',NULL,'a','b','c','d')",
         "the row does not satisfy the predicate " + jobPredicate("7") + ": quibJobId is NULL"},
        {"another table",
         "INSERT into quibJobExOutStandardInfo VALUES "
         "('localhost','quibDummyProducer','7','h','p','u','1',NULL,"
         "NULL,NULL,'1')",
         "producer " + std::to_string(id) +
             " publishes to quibJobExOutMessage, not quibJobExOutStandardInfo"},
        {"too few values",
         "INSERT into quibJobExOutMessage VALUES ('localhost','quibDummyProducer','7')",
         "table quibJobExOutMessage has 7 columns, the row 3 values"},
        {"not an insert", "DELETE FROM quibJobExOutMessage", "expected INSERT"},
        {"a second statement", good + " DELETE FROM quibJobExOutMessage",
         "unexpected text after the end"},
        {"a column list", "INSERT into quibJobExOutMessage (kind) VALUES ('x')", "expected VALUES"},
        {"an expression", "INSERT into quibJobExOutMessage VALUES ('localhost'||'x')",
         "unexpected character"},
        {"unterminated text", "INSERT into quibJobExOutMessage VALUES ('localhost",
         "unterminated quoted text"},
        {"empty", "", "expected INSERT"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const ParsedReply reply =
            op("insert",
               {{"producerId", std::to_string(id)}, {"insert", good}, {"insert", c.statement}});
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.front(),
                  "Failed to insert: no row of this request was stored (producerId " +
                      std::to_string(id) + ")");
        EXPECT_EQ(reply.messages.at(1), "statement 2 of 2 refused");
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
    }
    EXPECT_EQ(storedValues(id), std::vector<std::string>{});

    struct Accepted {
        const char* name;
        std::string statement;
        std::string value;
    };
    const std::string start = "'localhost','quibDummyProducer','7','k','n',";
    const std::vector<Accepted> accepted = {
        {"lower-case keywords, no semicolon",
         "insert into quibjobexoutmessage values (" + start + "'a','1')", "a"},
        {"blanks and line breaks",
         "  INSERT\n into\tquibJobExOutMessage VALUES ( " + start + " 'b' , '1' ) ; ", "b"},
        {"doubled apostrophes", "INSERT into quibJobExOutMessage VALUES (" + start + "'I''ll','1')",
         "I'll"},
        {"a number as written", "INSERT into quibJobExOutMessage VALUES (" + start + "-1.5e3,'1')",
         "-1.5e3"},
        {"NULL", "INSERT into quibJobExOutMessage VALUES (" + start + "NULL,'1')", "NULL"},
        {"bytes beyond ASCII", "INSERT into quibJobExOutMessage VALUES (" + start + "'Tölv ✓','1')",
         "Tölv ✓"},
        {"the predicate's value as a number",
         "INSERT into quibJobExOutMessage VALUES "
         "('localhost','quibDummyProducer',7,'k','n','c','1')",
         "c"},
    };
    std::vector<std::string> expected;
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        const ParsedReply reply =
            op("insert", {{"producerId", std::to_string(id)}, {"insert", c.statement}});
        EXPECT_EQ(reply.first(), "1") << reply.allMessages();
        expected.push_back(c.value);
    }
    EXPECT_EQ(storedValues(id), expected);
}

TEST_P(ServletTest, InjectionAttemptsAreStoredAsText) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::vector<std::string> attempts = {
        "'); DROP TABLE quibJobExOutMessage; --",
        "x' OR '1'='1",
        "Robert'); DELETE FROM tolv_producer; --",
        "<reply>&amp;\"</reply>",
        "tab\tline\nreturn\r",
    };
    Params params = {{"producerId", std::to_string(id)}};
    for (const auto& text : attempts) {
        std::string sql;
        for (char c : text)
            sql += c == '\'' ? std::string("''") : std::string(1, c);
        params.emplace_back("insert", messageRow("7", "attempt", sql));
    }
    ASSERT_EQ(op("insert", params).first(), std::to_string(attempts.size()));
    EXPECT_EQ(storedValues(id), attempts);
    EXPECT_EQ(op("getBufferSize", id).first(), "100"); // the registry is intact

    // Every stored text comes back exactly in a reply.
    const ParsedReply reply =
        op("execute", {{"producerId", std::to_string(id)},
                       {"select", "SELECT value FROM quibJobExOutMessage ORDER BY rowid"}});
    ASSERT_EQ(reply.rows.size(), attempts.size());
    for (std::size_t i = 0; i < attempts.size(); ++i)
        EXPECT_EQ(reply.rows[i][0], attempts[i]);
}

TEST_P(ServletTest, ABytesAnXmlDocumentCannotCarryIsReplacedInTheReplyOnly) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    // A control byte and a non-character are UTF-8 that XML cannot carry; SQLite keeps a byte
    // that is no UTF-8 at all as well, PostgreSQL refuses it.
    const std::string text =
        std::string("a\x01") + "b\xEF\xBF\xBE" + "c" + (onPostgres() ? "" : "\xFF");
    ASSERT_EQ(
        op("insert", {{"producerId", pid}, {"insert", messageRow("7", "bytes", text)}}).first(),
        "1");
    EXPECT_EQ(storedValues(id), std::vector<std::string>{text});
    const ParsedReply reply =
        op("execute", {{"producerId", pid}, {"select", "SELECT value FROM quibJobExOutMessage"}});
    const std::string replaced = "\xEF\xBF\xBD";
    EXPECT_EQ(reply.first(), "a" + replaced + "b" + replaced + replaced + replaced + "c" +
                                 (onPostgres() ? "" : replaced));
    if (onPostgres()) {
        const HttpReply refused = call(
            *servlet, "insert", {{"producerId", pid}, {"insert", messageRow("7", "b", "\xFF")}});
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.parsed().allMessages().find("the database refused a value"),
                  std::string::npos)
            << refused.body;
        EXPECT_EQ(storedValues(id), std::vector<std::string>{text});
    }
}

TEST_P(ServletTest, ExecuteRunsOneReadOnlySelectWithinBounds) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_EQ(
        op("insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "kept", "1")}})
            .first(),
        "1");
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    struct Case {
        const char* name;
        std::string select;
        std::string inner;
    };
    // The bounds, in the same words on both backends.
    std::vector<Case> refused = {
        {"endless query", endless + "SELECT count(*) FROM c", "the query ran longer than 2000 ms"},
        {"too many rows", endless + "SELECT x FROM c LIMIT 20000",
         "the query returns more than 10000 rows"},
    };
    const std::string readOnly = "in a read-only transaction";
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
                 std::string values = "randomblob(1000000)";
                 for (int i = 0; i < 20; ++i)
                     values += ", randomblob(1000000)";
                 return values;
             }(),
         "the query needs more than 8388608 bytes of memory"},
        {"the servlet's own tables", "SELECT predicate FROM tolv_producer",
         "access to tolv_producer.predicate is prohibited"},
    };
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
        // sessions.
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
        {"pg_sleep", "SELECT pg_sleep(10)", "the query ran longer than 2000 ms"},
        {"two statements", "SELECT 1; DELETE FROM quibJobExOutMessage",
         "cannot insert multiple commands into a prepared statement"},
        {"a setting", "SET statement_timeout = 0", "only SELECT statements may be executed"},
        {"COPY", "COPY quibJobExOutMessage TO STDOUT", "only SELECT statements may be executed"},
        {"SHOW", "SHOW work_mem", "only SELECT statements may be executed"},
        {"EXPLAIN", "EXPLAIN SELECT 1", "only SELECT statements may be executed"},
        {"bookkeeping", "SELECT predicate FROM tolv_producer",
         "permission denied for table tolv_producer"},
        {"bookkeeping through a function",
         "SELECT query_to_xml('SELECT * FROM tolv_secret', true, false, '')",
         "permission denied for table tolv_secret"},
        {"another role", "SELECT query_to_xml('SET ROLE postgres', true, false, '')",
         "SET is not allowed in a non-volatile function"},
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
        administer(db, "CREATE SEQUENCE counter; GRANT USAGE, SELECT ON counter TO PUBLIC");
        refused.insert(refused.end(), postgres.begin(), postgres.end());
    } else {
        refused.insert(refused.end(), sqlite.begin(), sqlite.end());
    }
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", c.select}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.front(), "Connot execute query: " + c.select);
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
    }
    EXPECT_EQ(storedValues(id), std::vector<std::string>{"1"});
    if (onPostgres()) {
        // The next query on the pooled connection runs as the reader, under the bound, and no
        // reader session holds a lock that an earlier query took.
        const ParsedReply after =
            op("execute", {{"producerId", std::to_string(id)},
                           {"select", "SELECT session_user, current_setting('statement_timeout')"}});
        ASSERT_EQ(after.rows.size(), 1u) << after.allMessages();
        EXPECT_EQ(after.rows[0][0].rfind("tolv_reader_", 0), 0u);
        EXPECT_EQ(after.rows[0][1], "2s");
        EXPECT_EQ(count("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE l.locktype = 'advisory' AND a.usename = '" +
                        after.rows[0][0] + "'"),
                  "0");
    } else {
        EXPECT_EQ(count("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(count("PRAGMA user_version"), "0");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other.db"));
    }
    EXPECT_EQ(op("execute", {{"producerId", std::to_string(id)},
                             {"select", endless + "SELECT x FROM c LIMIT 10000"}})
                  .rows.size(),
              10000u);
}

// Resident memory of a process in KiB: "VmRSS:" now, "VmHWM:" its peak.
long memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// A query's peak stays under 3 x the 8 MiB reply bound. AddressSanitizer keeps
// freed buffers in quarantine, so there the peak holds every buffer the query
// used, not only those it held at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr long queryPeakBoundKiB = 8 * 8 * 1024;
#else
constexpr long queryPeakBoundKiB = 3 * 8 * 1024;
#endif

TEST_P(ServletTest, AQueryOverTheBoundsCostsTheServletLittleMemory) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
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
    const std::vector<Case> postgres = {
        {"a huge value", "SELECT repeat('x', 100000000)", "string or blob too big"},
        {"a huge row", "SELECT " + values("repeat('x', 900000)", 40),
         "a row of the result holds more than 4194304 bytes"},
        {"a huge row beside a NULL", "SELECT NULL::text, " + values("repeat('x', 900000)", 40),
         "a row of the result holds more than 4194304 bytes"},
        {"huge rows", "SELECT " + values("repeat('x', 900000)", 4) + " FROM generate_series(1, 10)",
         "the query returns more than 8388608 bytes"},
    };
    const std::vector<Case> sqlite = {
        {"a huge value", "SELECT zeroblob(200000000)", "string or blob too big"},
        {"a huge row", "SELECT " + values("zeroblob(900000)", 40),
         "the query needs more than 8388608 bytes of memory"},
    };
    const std::vector<Case>& cases = onPostgres() ? postgres : sqlite;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = memoryKiB(servlet->pid(), "VmRSS:");
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", c.select}});
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
        EXPECT_LT(memoryKiB(servlet->pid(), "VmHWM:") - before, queryPeakBoundKiB)
            << "KiB more at the peak";
    }
}

TEST_P(ServletTest, ExecuteAnswersValuesAsTheDatabaseWritesThem) {
    if (!onPostgres())
        GTEST_SKIP() << "the values' text forms are PostgreSQL's";
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_EQ(op("insert", {{"producerId", std::to_string(id)},
                            {"insert", messageRow("7", "first", "<&> \xc3\xa9")},
                            {"insert", messageRow("7", "second", "")}})
                  .first(),
              "2");
    const std::string select =
        "SELECT quibJobId, name AS \"Name\", value, 42 AS n, 2.5::float8 AS r, 1e40::numeric AS "
        "big, NULL::int AS missing, '\\x00ff0a'::bytea AS b, true AS yes, '10.0.0.1'::inet AS "
        "host, ARRAY[1, NULL] AS a, ROW(NULL, 'x') AS rec, 'ab'::char(4) AS padded, 1 AS dup, 2 "
        "AS dup, now()::date AS day FROM quibJobExOutMessage ORDER BY rowid";
    Rows expected;
    for (const auto& row : queryDatabase(db, select)) {
        expected.emplace_back();
        for (const auto& value : row)
            expected.back().push_back(value.value_or(""));
    }
    ASSERT_EQ(expected.size(), 2u);
    const std::vector<std::string> names = {"quibJobId", "Name", "value", "n",    "r", "big",
                                            "missing",   "b",    "yes",   "host", "a", "rec",
                                            "padded",    "dup",  "dup",   "day"};
    for (const std::string ending : {"", ";", " ;\n", " -- the end;", " /* the end */ ;"}) {
        SCOPED_TRACE(ending);
        const ParsedReply reply =
            op("execute", {{"producerId", std::to_string(id)}, {"select", select + ending}});
        EXPECT_EQ(reply.columns, names) << reply.allMessages();
        EXPECT_EQ(reply.rows, expected);
    }
}

TEST_P(ServletTest, TheBufferKeepsEachProducersNewestRows) {
    const long long first = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("1"));
    const long long second = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("2"));
    const std::string pid = std::to_string(first);
    ASSERT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", "3"}}).first(), "3");
    for (const char* value : {"0", "1"})
        op("insert", {{"producerId", pid}, {"insert", messageRow("1", "c", value)}});
    op("insert", {{"producerId", pid},
                  {"insert", messageRow("1", "c", "2")},
                  {"insert", messageRow("1", "c", "3")},
                  {"insert", messageRow("1", "c", "4")}});
    for (const char* value : {"0", "1"}) {
        op("insert",
           {{"producerId", std::to_string(second)}, {"insert", messageRow("2", "c", value)}});
    }
    EXPECT_EQ(storedValues(first), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(storedValues(second), (std::vector<std::string>{"0", "1"}));

    ASSERT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", "1"}}).first(), "1");
    EXPECT_EQ(storedValues(first), std::vector<std::string>{"4"});
    EXPECT_EQ(column(op("getStatus", first), "rowsStored"), "1");
    EXPECT_EQ(storedValues(second), (std::vector<std::string>{"0", "1"}));
}

TEST_P(ServletTest, SilentProducersExpire) {
    const long long silent = registerProducer(*servlet, "quibJobExOutMessage", "", "", 400);
    const long long busy = registerProducer(*servlet, "quibJobExOutMessage", "", "", 400);
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(op("getBufferSize", busy).isException)
            << "a producer that keeps talking stays";
    }
    const ParsedReply refused = op("getStatus", silent);
    ASSERT_TRUE(refused.isException);
    EXPECT_NE(refused.messages.back().find("(unknown, withdrawn or expired)"), std::string::npos);

    // The reaper removes expired registrations without being asked.
    const std::string registered = "SELECT count(*) FROM tolv_producer WHERE id IN (" +
                                   std::to_string(silent) + ", " + std::to_string(busy) + ")";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count(registered) != "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(registered), "0");
}

TEST_P(ServletTest, RegistrationsTablesAndRowsOutliveARestart) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("5"));
    ASSERT_GT(registerProducer(*servlet, "jobNotes", "", "note TEXT"), 0);
    op("setBufferSize", {{"producerId", std::to_string(id)}, {"bufferSize", "7"}});
    op("insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("5", "c", "before")}});

    EXPECT_EQ(servlet->stop(SIGTERM), 0);
    if (!onPostgres()) {
        EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << "the database was not closed";
    }
    restart();

    const ParsedReply status = op("getStatus", id);
    EXPECT_EQ(column(status, "bufferSize"), "7");
    EXPECT_EQ(column(status, "rowsStored"), "1");
    EXPECT_EQ(op("insert",
                 {{"producerId", std::to_string(id)}, {"insert", messageRow("5", "c", "after")}})
                  .first(),
              "1");
    EXPECT_EQ(storedValues(id), (std::vector<std::string>{"before", "after"}));
    EXPECT_GT(registerProducer(*servlet, "jobNotes", ""), 0);
}

TEST_P(ServletTest, ConcurrentProducersLoseAndDuplicateNoRow) {
    constexpr int producers = 16;
    constexpr int rowsEach = 500;
    std::vector<long long> ids(producers);
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const std::string job = "c" + std::to_string(p);
            ids[p] = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate(job));
            const std::string pid = std::to_string(ids[p]);
            call(*servlet, "setBufferSize", {{"producerId", pid}, {"bufferSize", "1000"}});
            for (int row = 0; row < rowsEach;) {
                Params params = {{"producerId", pid}};
                const int batch = std::min(1 + row % 4, rowsEach - row); // requests of 1 to 4 rows
                for (int i = 0; i < batch; ++i)
                    params.emplace_back("insert", messageRow(job, "n", std::to_string(row + i)));
                if (call(*servlet, "insert", params).parsed().first() == std::to_string(batch))
                    acknowledged += batch;
                row += batch;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(acknowledged, producers * rowsEach);
    std::vector<std::string> expected;
    for (int row = 0; row < rowsEach; ++row)
        expected.push_back(std::to_string(row));
    for (int p = 0; p < producers; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(storedValues(ids[p]), expected);
    }
}

TEST_P(ServletTest, AKillLeavesEveryAcknowledgedRequestStoredAndNoHalfRequest) {
    constexpr int rounds = 3;
    constexpr int producers = 8;
    constexpr int batch = 5;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(200, 900);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<long long> ids(producers);
        std::vector<std::set<int>> acknowledged(producers);
        for (int p = 0; p < producers; ++p) {
            ids[p] = registerProducer(
                *servlet, "quibJobExOutMessage",
                jobPredicate("k" + std::to_string(round) + "-" + std::to_string(p)));
            call(*servlet, "setBufferSize",
                 {{"producerId", std::to_string(ids[p])}, {"bufferSize", "1000000"}});
        }
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                const std::string job = "k" + std::to_string(round) + "-" + std::to_string(p);
                for (int request = 0; request < 5000; ++request) {
                    Params params = {{"producerId", std::to_string(ids[p])}};
                    for (int i = 0; i < batch; ++i) {
                        params.emplace_back(
                            "insert", messageRow(job, std::to_string(request), std::to_string(i)));
                    }
                    const HttpReply reply = call(*servlet, "insert", params);
                    if (reply.status == 0)
                        return; // the servlet is gone
                    if (reply.parsed().first() == std::to_string(batch))
                        acknowledged[p].insert(request);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        EXPECT_EQ(servlet->stop(SIGKILL), 128 + SIGKILL);
        for (auto& t : threads)
            t.join();
        restart();

        std::size_t acknowledgedRequests = 0;
        for (const auto& requests : acknowledged)
            acknowledgedRequests += requests.size();
        EXPECT_GT(acknowledgedRequests, 0u);
        for (int p = 0; p < producers; ++p) {
            SCOPED_TRACE(p);
            std::map<int, int> rowsPerRequest;
            for (const auto& row :
                 queryDatabase(db, "SELECT name FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                       std::to_string(ids[p]))) {
                ++rowsPerRequest[std::atoi(row[0]->c_str())];
            }
            for (int request : acknowledged[p])
                EXPECT_EQ(rowsPerRequest[request], batch) << "request " << request;
            for (const auto& [request, rows] : rowsPerRequest)
                EXPECT_EQ(rows, batch) << "request " << request;
        }
    }
}

TEST_P(ServletTest, MalformedOversizedAndSlowRequestsDoNotHurtTheServlet) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const HttpReply oversized =
        call(*servlet, "insert",
             {{"producerId", std::to_string(id)},
              {"insert", messageRow("7", "big", std::string(1024 * 1024, 'x'))}});
    EXPECT_EQ(oversized.status, 414);
    EXPECT_TRUE(oversized.parsed().isException) << oversized.body;
    EXPECT_EQ(rawExchange(servlet->port(), "HELLO\r\n\r\n", 3s).rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(rawExchange(servlet->port(),
                          "POST /tolv/insert HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 3s)
                  .rfind("HTTP/1.1 4", 0),
              0u);
    EXPECT_EQ(call(*servlet, "getStatus", {{"producerId", "%zz"}}).parsed().messages.back(),
              "Non Integer parameter producerId: %zz");
    EXPECT_EQ(call(*servlet, "../../etc/passwd", {}).status, 404);

    // A client that stops half-way through its request is cut off; others are served meanwhile.
    std::string stalled;
    std::thread slow([&] {
        stalled =
            rawExchange(servlet->port(), "GET /tolv/getStatus?producerId=1 HTTP/1.1\r\n", 15s);
    });
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(op("getBufferSize", id).first(), "100");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    slow.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s)
        << "the stalled connection was not timed out";
    EXPECT_EQ(stalled.rfind("HTTP/1.1 4", 0), 0u) << stalled;
    EXPECT_EQ(op("getBufferSize", id).first(), "100");
}

INSTANTIATE_TEST_SUITE_P(Stores, ServletTest, ::testing::ValuesIn(allBackends), backendName);

TEST(ServletStart, InMemoryDatabasePrefixAndCleanStop) {
    ServletProcess servlet({"--db", ":memory:", "--prefix", "/a/b/"});
    ASSERT_TRUE(servlet.started());
    EXPECT_EQ(servlet.prefix(), "/a/b");
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    call(servlet, "insert",
         {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "m", "v")}});
    EXPECT_EQ(call(servlet, "execute",
                   {{"producerId", std::to_string(id)},
                    {"select", "SELECT value FROM quibJobExOutMessage"}})
                  .parsed()
                  .first(),
              "v");
    EXPECT_TRUE(call(servlet, "execute",
                     {{"producerId", std::to_string(id)}, {"select", "DELETE FROM tolv_producer"}})
                    .parsed()
                    .isException);
    EXPECT_EQ(call(servlet, "getBufferSize", {{"producerId", std::to_string(id)}}).parsed().first(),
              "100");
    EXPECT_EQ(servlet.stop(SIGINT), 0);
}

TEST(ServletStart, AStopLetsTheRequestInFlightFinish) {
    WorkDir dir;
    ServletProcess servlet({"--db", dir.path() + "/s.db"});
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", "");
    HttpReply slow;
    std::thread request([&] {
        slow = call(servlet, "execute",
                    {{"producerId", std::to_string(id)},
                     {"select", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                "SELECT count(*) FROM c"}});
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(servlet.stop(SIGTERM), 0);
    request.join();
    EXPECT_EQ(slow.status, 400);
    EXPECT_EQ(slow.parsed().messages.back(), "the query ran longer than 2000 ms");
}

int exitStatus(const std::string& arguments) {
    const int status = std::system(
        (std::string(TOLV_SERVLET_PATH) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServletStart, IdsCountedUpBeforeRandomIdsAreNeverIssuedAgain) {
    // A database of a servlet that counted ids up: producers 1 to 3 issued, 2 of them withdrawn.
    WorkDir dir;
    const std::string db = dir.path() + "/old.db";
    const std::string schema =
        "CREATE TABLE tolv_table (name TEXT PRIMARY KEY COLLATE NOCASE, columns TEXT NOT NULL);"
        "CREATE TABLE tolv_producer (id INTEGER PRIMARY KEY AUTOINCREMENT, tableName TEXT NOT NULL,"
        " predicate TEXT NOT NULL, flags INTEGER NOT NULL, terminationInterval INTEGER NOT NULL,"
        " bufferSize INTEGER NOT NULL, lastActivity INTEGER NOT NULL);"
        "INSERT INTO tolv_producer (tableName, predicate, flags, terminationInterval, bufferSize,"
        " lastActivity) VALUES ('quibJobExOutMessage', '', 0, 1000, 100, 0), "
        "('quibJobExOutMessage', '', 0, 1000, 100, 0), ('quibJobExOutMessage', '', 0, 1000, 100, "
        "0);"
        "DELETE FROM tolv_producer WHERE id < 3;";
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + schema + "\"").c_str()), 0);
    ServletProcess servlet({"--db", db});
    ASSERT_TRUE(servlet.started());
    EXPECT_GT(registerProducer(servlet, "quibJobExOutMessage", ""), 3);
    EXPECT_EQ(queryDatabase(db, "SELECT group_concat(id) FROM (SELECT id FROM tolv_issued_id "
                                "WHERE id <= 3 ORDER BY id)"),
              (DatabaseRows{{std::string("1,2,3")}}));
}

TEST(ServletStart, TablesFileAndStartFailures) {
    WorkDir dir;
    const std::string tables = dir.path() + "/tables.sql";
    std::ofstream(tables) << "-- more tables\nCREATE TABLE extra (a TEXT, b INTEGER);\n";
    {
        ServletProcess servlet({"--db", dir.path() + "/s.db", "--tables", tables});
        ASSERT_TRUE(servlet.started());
        EXPECT_GT(registerProducer(servlet, "extra", "WHERE (b=3)"), 0);
    }
    // A declaration that differs from the database takes the name; the table held (rows,
    // producers) is renamed aside, and standard error says so.
    std::ofstream(tables) << "CREATE TABLE extra (a TEXT);\n";
    {
        ServletProcess servlet({"--db", dir.path() + "/s.db", "--tables", tables},
                               dir.path() + "/stderr");
        ASSERT_TRUE(servlet.started());
        EXPECT_GT(registerProducer(servlet, "extra", "WHERE (a='x')"), 0);
    }
    const std::string said = dir.read("stderr");
    EXPECT_NE(said.find("tolv-servlet: table extra (a TEXT, b INTEGER) is renamed extra_squatted_"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(": the declaration of extra (a TEXT) takes its name"), std::string::npos);
    EXPECT_EQ(queryDatabase(dir.path() + "/s.db", "SELECT count(*) FROM tolv_producer WHERE "
                                                  "tableName LIKE 'extra_squatted_%'")
                  .at(0)
                  .at(0),
              "1");
    std::ofstream(tables) << "CREATE TABLE extra (a TEXT); DROP TABLE extra;\n";
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db " + dir.path() + "/t.db --tables " + tables),
              1);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db " + dir.path() + "/t.db --tables " +
                         dir.path() + "/missing"),
              1);
    EXPECT_EQ(exitStatus("--db " + dir.path() + "/nodir/x/s.db --listen 127.0.0.1:0"), 1);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db 'host=" + dir.path() + " user=nobody'"), 1)
        << "a PostgreSQL server that is not there";
    EXPECT_EQ(exitStatus("--listen 127.0.0.1"), 2);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:99999"), 2);
    EXPECT_EQ(exitStatus("--prefix nope"), 2);
    EXPECT_EQ(exitStatus("--bogus 1"), 2);
}

} // namespace
} // namespace tolv::test
