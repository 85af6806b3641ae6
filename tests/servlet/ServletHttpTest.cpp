// tolv-servlet as a process, driven over HTTP: every operation and the refusals.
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

// Drives the running servlet over HTTP through a producer's life: registration, settings, inserts,
// status, queries and withdrawal, together with the refusals of each step. Most checks go through
// op(), which gives the parsed reply, and call() is used where the HTTP status matters too. The
// fixture's tests run once per store, with onPostgres() marking where the stores differ, and they
// compare the replies with what storedValues(), count() and tableCount() report. The last test
// needs no fixture: it starts the program with different checks files and looks at its exit status
// and error output.
class ServletOperationsTest : public ServletTest {};

// The steps build on each other: the status must show the settings and rows of the calls before
// it, and the refusals at the end need the id that destroy has just withdrawn.
TEST_P(ServletOperationsTest, EveryOperationAnswersAndAWithdrawnIdIsRefused) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    const std::string pid = std::to_string(id);

    // A producer starts with a buffer size of 100. The later tests rely on this value to show that
    // a refused call changed nothing.
    EXPECT_EQ(op("getBufferSize", id).first(), "100");
    // The answer repeats the new value; the following read shows that it was kept as well.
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
    // Two identical rows in one request both count and are both stored; nothing merges duplicates.
    EXPECT_EQ(op("insert", {{"producerId", pid},
                            {"insert", messageRow("7", "same", "twice")},
                            {"insert", messageRow("7", "same", "twice")}})
                  .first(),
              "2");

    // The status comes as a result set of one row, whose first cell is the state.
    const ParsedReply status = op("getStatus", id);
    ASSERT_EQ(status.rows.size(), 1u);
    EXPECT_EQ(status.first(), "active");
    EXPECT_EQ(column(status, "producerId"), pid);
    EXPECT_EQ(column(status, "tableName"), "quibJobExOutMessage");
    // The predicate comes back exactly as it was registered.
    EXPECT_EQ(column(status, "predicate"), jobPredicate("7"));
    EXPECT_EQ(column(status, "terminationInterval"), "60000");
    EXPECT_EQ(column(status, "bufferSize"), "10");
    // Two rows, then none from the empty insert, then two equal ones.
    EXPECT_EQ(column(status, "rowsStored"), "4");

    const ParsedReply rows =
        op("execute", {{"producerId", pid},
                       {"select", "SELECT name, value, NULL AS missing FROM quibJobExOutMessage "
                                  "ORDER BY rowid LIMIT 2"}});
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"name", "value", "missing"})) << rows.allMessages();
    // The doubled apostrophe sent in I''ve was read as one, and the NULL column arrives as an
    // empty cell.
    EXPECT_EQ(rows.rows, (Rows{{"comment", "I've started...", ""}, {"counter", "0", ""}}));

    EXPECT_EQ(op("destroy", id).first(), pid);
    for (const char* operation : {"getStatus", "getBufferSize", "insert", "destroy", "execute"}) {
        SCOPED_TRACE(operation);
        // One set of parameters serves all five operations; those that an operation has no use for
        // must not hide the complaint about the id.
        const ParsedReply refused = op(
            operation,
            {{"producerId", pid}, {"select", "SELECT 1"}, {"insert", messageRow("7", "x", "y")}});
        ASSERT_TRUE(refused.isException);
        // Searches inside the message rather than at its start, since the operations may put
        // different words before this part.
        EXPECT_NE(
            refused.messages.back().find("producerId: " + pid + " (unknown, withdrawn or expired)"),
            std::string::npos)
            << refused.allMessages();
    }
    // The rows outlive the producer.
    EXPECT_EQ(storedValues(id),
              (std::vector<std::string>{"I've started...", "0", "twice", "twice"}));
}

// Collects the issued ids in a set, whose insert reports a repeat. Every second producer is
// destroyed on the way, so an id that went back into use after a withdrawal would be caught too.
TEST_P(ServletOperationsTest, ProducerIdsAreRandomAndNeverIssuedTwice) {
    std::set<long long> issued;
    for (int i = 0; i < 40; ++i) {
        const long long id = registerProducer(*servlet, "quibJobExOutMessage", "");
        ASSERT_GT(id, 0);
        // The upper end is the largest signed 32-bit integer, so an id fits a client's int.
        ASSERT_LE(id, 2147483647);
        EXPECT_TRUE(issued.insert(id).second) << "id " << id << " issued twice";
        if (i % 2 == 0) {
            EXPECT_EQ(op("destroy", id).first(), std::to_string(id));
        }
    }
    // Counting ids would span 39; random ones spread over the 31-bit range.
    EXPECT_GT(*issued.rbegin() - *issued.begin(), 1000000) << "ids look sequential";
    // The ids issued after the restart go into the same set and must differ from the 40 issued
    // before it, withdrawn ones included.
    restart();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(issued.insert(registerProducer(*servlet, "quibJobExOutMessage", "")).second);
}

// Goes through calls that must fail and checks the status and both ends of the chain of messages.
// A final read shows that the producer they were aimed at is unchanged.
TEST_P(ServletOperationsTest, RefusalsAnswerAnExceptionChain) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    struct Case {
        const char* name;
        std::string operation;
        Params params;
        int status;
        // The expected start of the first message, which says what the operation was trying to do.
        std::string outer;
        // The expected start of the last message, which gives the cause.
        std::string inner;
    };
    // A registration that is complete except for a predicate; the cases about predicates each add
    // their own.
    const Params registration = {
        {"tableName", "quibJobExOutMessage"}, {"flags", "0"}, {"terminationInterval", "1000"}};
    // Takes the parameters by value, so the shared registration stays as it is and each case gets
    // its own extended copy.
    const auto with = [](Params params, std::pair<std::string, std::string> extra) {
        params.push_back(std::move(extra));
        return params;
    };
    // The predicate's fixed text, WHERE (quibJobId=' and the closing ') together, is 20 bytes
    // long, so 4077 sevens bring it to 4097, one byte over the bound. For the big row, "the row
    // holds 70" matches any total from 70000 to 70999, which spares counting the other values. A
    // producerId given twice is refused even though both values are equal.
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
        // call() rather than op(), because the status has to be compared as well: 400 for a bad
        // request, 404 for an unknown operation.
        const HttpReply http = call(*servlet, c.operation, c.params);
        EXPECT_EQ(http.status, c.status);
        const ParsedReply reply = http.parsed();
        ASSERT_TRUE(reply.isException) << http.body;
        ASSERT_FALSE(reply.messages.empty());
        // Both ends are matched by prefix. A chain of a single message satisfies both checks with
        // that message, as the unknown operation can, whose two texts are equal.
        EXPECT_EQ(reply.messages.front().rfind(c.outer, 0), 0u) << reply.allMessages();
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
        EXPECT_FALSE(reply.types.front().empty());
        // Types and messages are parallel lists, so each message of the chain must have its type.
        EXPECT_EQ(reply.types.size(), reply.messages.size());
    }
    EXPECT_EQ(op("getBufferSize", id).first(), "100"); // nothing of the above changed the producer
}

// Registers a table by its description, uses it, registers it again in other spellings and then
// tries descriptions that must be refused. The refusals come last so that the table counts at the
// end cover them.
TEST_P(ServletOperationsTest, TableDescDeclaresATableOnce) {
    const std::string desc = "jobId TEXT, note TEXT, weight REAL";
    // No such table existed before this call; the description in it creates the table that the
    // later statements use.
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
    // The same 63-byte name serves for the table and one of its columns, which tests both limits
    // at once. The cases with 64 bytes below show that one more is refused.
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
    // The same row is judged differently by the stores, so the expected status follows the store
    // in use.
    EXPECT_EQ(mistyped.status, onPostgres() ? 400 : 200) << mistyped.body;
    // On PostgreSQL the first row remains alone, while on SQLite the mistyped row is there too.
    EXPECT_EQ(count("SELECT count(*) FROM jobNotes"), onPostgres() ? "1" : "2");
    // Table name, column names and types differ from the first declaration in case and spacing
    // alone, so this counts as the same table.
    EXPECT_GT(registerProducer(*servlet, "JOBNOTES", "", "jobid text,note TEXT,  weight real"), 0);
    // A known table can be registered without a description.
    EXPECT_GT(registerProducer(*servlet, "jobNotes", "WHERE (note='x')"), 0);

    struct Case {
        const char* name;
        std::string table;
        std::string desc;
        std::string inner;
    };
    // The faulty column lists name the table sneaky, which no accepted call creates, so its count
    // afterwards shows whether a refused registration left something behind. The first case is
    // well formed and fails just because jobNotes already has three columns.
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
    // A refusal must come before anything is created, so neither name may exist as a table.
    EXPECT_EQ(tableCount("sneaky"), "0");
    EXPECT_EQ(tableCount("bad-name"), "0");
    // The description that carried a DROP TABLE for this table had no effect on it.
    EXPECT_EQ(tableCount("quibJobExOutMessage"), "1");
}

// Sends a good row together with a bad statement and expects that neither is stored, then sends
// accepted spellings one at a time and compares what was stored, in order.
TEST_P(ServletOperationsTest, InsertStoresAllRowsOfARequestOrNone) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string good = messageRow("7", "counter", "0");
    struct Case {
        const char* name;
        std::string statement;
        std::string inner;
    };
    // The cases cover the row's content as well as the statement's form. A row for job 8 breaks
    // the predicate of job 7, and so does a NULL, which equals no text. Three values do not fill a
    // table of seven columns.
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
        // The good row comes first on purpose: it has been accepted by the time the second
        // statement fails, so storing row by row would leave it behind.
        const ParsedReply reply =
            op("insert",
               {{"producerId", std::to_string(id)}, {"insert", good}, {"insert", c.statement}});
        ASSERT_TRUE(reply.isException);
        EXPECT_EQ(reply.messages.front(),
                  "Failed to insert: no row of this request was stored (producerId " +
                      std::to_string(id) + ")");
        // The middle of the chain says which statement failed, counted from 1, so the client can
        // find it in a request with several.
        EXPECT_EQ(reply.messages.at(1), "statement 2 of 2 refused");
        EXPECT_EQ(reply.messages.back().rfind(c.inner, 0), 0u) << reply.allMessages();
    }
    // Checked after the loop, this covers the good row of every refused request.
    EXPECT_EQ(storedValues(id), std::vector<std::string>{});

    struct Accepted {
        const char* name;
        std::string statement;
        std::string value;
    };
    // The first five of the seven values; each accepted case adds the value it tests and the last
    // one.
    const std::string start = "'localhost','quibDummyProducer','7','k','n',";
    // The expected value is what storedValues() gives back: a number keeps its spelling, so -1.5e3
    // does not turn into -1500, and a NULL shows as the word NULL. The last case sends a bare 7
    // where the predicate has '7' and is still accepted.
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
    // Grows along with the inserts, so the final comparison checks the order of the rows as well
    // as their values.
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

// Sends texts full of quotes, SQL, markup and control characters through an insert and back
// through a query, and expects the same bytes in the database and in the reply.
TEST_P(ServletOperationsTest, InjectionAttemptsAreStoredAsText) {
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
        // Doubles each apostrophe, as a producer has to when it quotes a text: x' OR '1'='1
        // becomes x'' OR ''1''=''1.
        std::string sql;
        for (char c : text)
            sql += c == '\'' ? std::string("''") : std::string(1, c);
        params.emplace_back("insert", messageRow("7", "attempt", sql));
    }
    // One request carries all the texts, so the answered count shows that none of them ended its
    // statement early.
    ASSERT_EQ(op("insert", params).first(), std::to_string(attempts.size()));
    EXPECT_EQ(storedValues(id), attempts);
    EXPECT_EQ(op("getBufferSize", id).first(), "100"); // the registry is intact

    // Every stored text comes back exactly in a reply.
    const ParsedReply reply =
        op("execute", {{"producerId", std::to_string(id)},
                       {"select", "SELECT value FROM quibJobExOutMessage ORDER BY rowid"}});
    // The sizes must agree before the loop reads rows by index.
    ASSERT_EQ(reply.rows.size(), attempts.size());
    // The carriage return survives because the reply writes it as a character reference; an XML
    // parser would turn a literal one into a line feed.
    for (std::size_t i = 0; i < attempts.size(); ++i)
        EXPECT_EQ(reply.rows[i][0], attempts[i]);
}

// Separates what is stored from what is answered: the database keeps the original bytes, and the
// replacement happens when the reply is written.
TEST_P(ServletOperationsTest, ABytesAnXmlDocumentCannotCarryIsReplacedInTheReplyOnly) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    // A control byte and a non-character are UTF-8 that XML cannot carry; SQLite keeps a byte
    // that is no UTF-8 at all as well, PostgreSQL refuses it.
    const std::string text =
        std::string("a\x01") + "b\xEF\xBF\xBE" + "c" + (onPostgres() ? "" : "\xFF");
    ASSERT_EQ(
        op("insert", {{"producerId", pid}, {"insert", messageRow("7", "bytes", text)}}).first(),
        "1");
    // Nothing has been replaced yet at this point.
    EXPECT_EQ(storedValues(id), std::vector<std::string>{text});
    const ParsedReply reply =
        op("execute", {{"producerId", pid}, {"select", "SELECT value FROM quibJobExOutMessage"}});
    const std::string replaced = "\xEF\xBF\xBD";
    // The control byte gives one replacement and the non-character three, one for each of its
    // bytes. On SQLite the lone FF byte at the end adds another.
    EXPECT_EQ(reply.first(), "a" + replaced + "b" + replaced + replaced + replaced + "c" +
                                 (onPostgres() ? "" : replaced));
    if (onPostgres()) {
        const HttpReply refused = call(
            *servlet, "insert", {{"producerId", pid}, {"insert", messageRow("7", "b", "\xFF")}});
        // A byte the database cannot take is answered as a bad request, with an exception that
        // names the cause.
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.parsed().allMessages().find("the database refused a value"),
                  std::string::npos)
            << refused.body;
        // Still the first row alone, so the refused insert left nothing behind.
        EXPECT_EQ(storedValues(id), std::vector<std::string>{text});
    }
}


// Runs each TEST_P of this suite once for every entry of allBackends; without it their bodies
// would not run.
INSTANTIATE_TEST_SUITE_P(Stores, ServletOperationsTest, ::testing::ValuesIn(allBackends), backendName);

// Covers the start of the program with the --checks option: faulty contents, a missing file, a
// missing argument and finally a good file. It uses an in-memory database, so it does not depend
// on the store.
TEST(ServletStart, ChecksFileErrorsFailTheStartNamingFileAndLine) {
    WorkDir dir;
    const std::string checks = dir.path() + "/checks.toml";
    const std::string errors = dir.path() + "/errors.txt";
    // Writes the given text as the checks file, starts the servlet with it, expects exit status 1
    // and returns what it wrote to its error output.
    const auto startError = [&](const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, which closes the file
        // before the servlet opens it. Each call replaces the previous contents.
        std::ofstream(checks) << text;
        const int status = std::system((std::string(TOLV_SERVLET_PATH) +
                                        " --listen 127.0.0.1:0 --db :memory: --checks " + checks +
                                        " >/dev/null 2>" + errors).c_str());
        // std::system returns a wait status, not the exit code itself; WEXITSTATUS has a meaning
        // only once WIFEXITED has confirmed a normal exit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
        std::ifstream in(errors);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The schedule stands on the third line of the text, and its third field, the day of the
    // month, holds 32.
    const std::string badCron = startError("[[check]]\nname = \"x\"\nschedule = \"* * 32 * *\"\n");
    EXPECT_NE(badCron.find(checks + ":3: check 'x': schedule: day of month: 32 is outside 1-31"),
              std::string::npos) << badCron;
    // The webhook is on the third line and has a scheme that is not accepted; the secret follows
    // it in the same table.
    const std::string badUrl =
        startError("[[channel]]\nname = \"a\"\nwebhook = \"ftp://h\"\nsecret = \"hush-123\"\n");
    EXPECT_NE(badUrl.find(checks + ":3: webhook must be a URL"), std::string::npos) << badUrl;
    // The error output may end up in logs, so it must name the place of the error without
    // repeating the channel's secret.
    EXPECT_EQ(badUrl.find("hush-123"), std::string::npos) << badUrl;
    // A file that cannot be found ends the start with 1, like one with errors in it.
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db :memory: --checks " + dir.path() + "/missing"), 1);
    // The option without its argument is a mistake in the command line and has a status of its
    // own, 2.
    EXPECT_EQ(exitStatus("--checks"), 2);

    // Replaces the faulty text with a valid check, so the start that follows shows that a good
    // file is accepted and the failures above came from the contents.
    std::ofstream(checks) << "[[check]]\nname = \"backup\"\nevery = \"1d\"\n";
    ServletProcess servlet({"--db", ":memory:", "--checks", checks});
    EXPECT_TRUE(servlet.started());
}

} // namespace
} // namespace tolv::test
