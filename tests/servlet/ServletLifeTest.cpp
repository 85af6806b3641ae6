// tolv-servlet as a process: the buffer, expiry, restarts, concurrency, a kill in the middle
// of a run, hostile requests, and starting and stopping.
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

// Runs tolv-servlet as a child process, talks to it over HTTP and checks the outcome both in its
// replies and directly in its database. The parameterised cases share the fixture's servlet and
// database and run once for each store, while the ServletStart cases build a process of their own
// with its own arguments. Most cases register a producer first and pass the returned id, as text,
// with every later request. Cases that restart stop the old process before calling restart(), and
// cases with threads join them before reading what the threads recorded.
class ServletLifeTest : public ServletTest {};

// Both producers write to the same table, so the case also shows that trimming counts rows per
// producer and not per table.
TEST_P(ServletLifeTest, TheBufferKeepsEachProducersNewestRows) {
    const long long first = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("1"));
    const long long second = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("2"));
    const std::string pid = std::to_string(first);
    ASSERT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", "3"}}).first(), "3");
    // Two single-row requests stay below the limit of 3. The three-row request after them brings
    // the total to 5, so 0 and 1 must go and 2, 3 and 4 stay.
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

    // Shrinking the buffer trims rows already stored, without waiting for the next insert: 2, 3, 4
    // becomes 4. The other producer's rows must not change.
    ASSERT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", "1"}}).first(), "1");
    EXPECT_EQ(storedValues(first), std::vector<std::string>{"4"});
    EXPECT_EQ(column(op("getStatus", first), "rowsStored"), "1");
    EXPECT_EQ(storedValues(second), (std::vector<std::string>{"0", "1"}));
}

TEST_P(ServletLifeTest, SilentProducersExpire) {
    const long long silent = registerProducer(*servlet, "quibJobExOutMessage", "", "", 400);
    const long long busy = registerProducer(*servlet, "quibJobExOutMessage", "", "", 400);
    // Twelve rounds of 100 ms last at least 1200 ms, three times the interval of 400 that both
    // producers registered with. Each request must renew the busy one, while the silent one sends
    // nothing at all.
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
    // The query covers both ids, and the busy producer has also stopped talking by now, so the
    // count reaches 0 only once both have expired and been removed. Polling ends early on success
    // and gives up after 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count(registered) != "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    // Asked again because the loop also ends when the deadline passes.
    EXPECT_EQ(count(registered), "0");
}

TEST_P(ServletLifeTest, RegistrationsTablesAndRowsOutliveARestart) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("5"));
    // This registration brings its own column declaration and so creates jobNotes. After the
    // restart the same table is registered without one, which works only if the declaration was
    // kept.
    ASSERT_GT(registerProducer(*servlet, "jobNotes", "", "note TEXT"), 0);
    op("setBufferSize", {{"producerId", std::to_string(id)}, {"bufferSize", "7"}});
    op("insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("5", "c", "before")}});

    EXPECT_EQ(servlet->stop(SIGTERM), 0);
    // SQLite removes the -wal file when the last connection closes properly, so a leftover file
    // means the process ended without closing its database. PostgreSQL has no such file to look
    // for.
    if (!onPostgres()) {
        EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << "the database was not closed";
    }
    restart();

    // The id issued before the restart is used on, without registering again.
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

TEST_P(ServletLifeTest, ConcurrentProducersLoseAndDuplicateNoRow) {
    constexpr int producers = 16;
    constexpr int rowsEach = 500;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<long long> ids(producers);
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const std::string job = "c" + std::to_string(p);
            ids[p] = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate(job));
            const std::string pid = std::to_string(ids[p]);
            // Must be at least the 500 rows each producer sends; with the default of 100 the
            // servlet would rightly drop old rows and the comparison below would fail.
            call(*servlet, "setBufferSize", {{"producerId", pid}, {"bufferSize", "1000"}});
            for (int row = 0; row < rowsEach;) {
                Params params = {{"producerId", pid}};
                // The batch depends on the row reached: row 0 sends 1, row 1 sends 2, row 3 sends
                // 4, and so on in fours up to row 499, where the second limit cuts the batch to
                // the 1 row left.
                const int batch = std::min(1 + row % 4, rowsEach - row); // requests of 1 to 4 rows
                for (int i = 0; i < batch; ++i)
                    params.emplace_back("insert", messageRow(job, "n", std::to_string(row + i)));
                if (call(*servlet, "insert", params).parsed().first() == std::to_string(batch))
                    acknowledged += batch;
                // Moves on even when the request was not acknowledged, so the loop always ends; a
                // failure shows in the total instead, which must be 16 * 500 = 8000.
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
    // Comparing with the full ordered list 0 to 499 catches lost, repeated and reordered rows
    // alike.
    for (int p = 0; p < producers; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(storedValues(ids[p]), expected);
    }
}

// Requests of one producer sent at once are stored one after the other: the
// buffer keeps its newest rows only, however the requests met.
TEST_P(ServletLifeTest, RequestsOfOneProducerSentAtOnceKeepItsBufferBound) {
    // 8 senders with 40 requests each make 320 rows competing for 5 places.
    constexpr int senders = 8;
    constexpr int requestsEach = 40;
    constexpr int bufferSize = 5;
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("b"));
    const std::string pid = std::to_string(id);
    ASSERT_EQ(op("setBufferSize", {{"producerId", pid}, {"bufferSize", std::to_string(bufferSize)}})
                  .first(),
              std::to_string(bufferSize));
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int request = 0; request < requestsEach; ++request) {
                const std::string value = std::to_string(s) + "-" + std::to_string(request);
                if (call(*servlet, "insert", {{"producerId", pid}, {"insert", messageRow("b", "n", value)}})
                        .parsed()
                        .first() == "1")
                    ++acknowledged;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(acknowledged, senders * requestsEach);
    // Which five rows survive depends on how the requests interleave, so only their number is
    // checked, once from the rows and once from the servlet's own status.
    EXPECT_EQ(storedValues(id).size(), static_cast<std::size_t>(bufferSize));
    EXPECT_EQ(column(op("getStatus", id), "rowsStored"), std::to_string(bufferSize));
}

// Each round lets the producers insert until a SIGKILL at a random moment, restarts on the same
// database and compares the stored rows with what the clients saw acknowledged.
TEST_P(ServletLifeTest, AKillLeavesEveryAcknowledgedRequestStoredAndNoHalfRequest) {
    constexpr int rounds = 3;
    constexpr int producers = 8;
    constexpr int batch = 5;
    // Shown with any failure, so that the same kill delays can be used again; the threads' timing
    // still varies.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(200, 900);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<long long> ids(producers);
        // One set per producer, filled only by that producer's thread, so no lock is needed. The
        // sets are read after the join.
        std::vector<std::set<int>> acknowledged(producers);
        for (int p = 0; p < producers; ++p) {
            // The round is part of the job name because rows and registrations of earlier rounds
            // are still in the database.
            ids[p] = registerProducer(
                *servlet, "quibJobExOutMessage",
                jobPredicate("k" + std::to_string(round) + "-" + std::to_string(p)));
            // Far above the 5000 * 5 = 25000 rows a producer can send, so a missing row can't be
            // explained by trimming.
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
                        // The request number goes into the name column and the row number into the
                        // value, so the check below can group rows by request.
                        params.emplace_back(
                            "insert", messageRow(job, std::to_string(request), std::to_string(i)));
                    }
                    const HttpReply reply = call(*servlet, "insert", params);
                    // Without a reply the client can't know whether the request was stored. It is
                    // left out of the acknowledged set, and either all or none of its rows may be
                    // found later.
                    if (reply.status == 0)
                        return; // the servlet is gone
                    if (reply.parsed().first() == std::to_string(batch))
                        acknowledged[p].insert(request);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        // The exit status follows the shell's convention for death by a signal: 128 + 9 = 137.
        EXPECT_EQ(servlet->stop(SIGKILL), 128 + SIGKILL);
        // Joined before the restart, so that no sender reaches the new process and the sets are
        // complete.
        for (auto& t : threads)
            t.join();
        restart();

        std::size_t acknowledgedRequests = 0;
        for (const auto& requests : acknowledged)
            acknowledgedRequests += requests.size();
        // With nothing acknowledged, the loops below could pass without having checked anything.
        EXPECT_GT(acknowledgedRequests, 0u);
        for (int p = 0; p < producers; ++p) {
            SCOPED_TRACE(p);
            std::map<int, int> rowsPerRequest;
            for (const auto& row :
                 queryDatabase(db, "SELECT name FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                       std::to_string(ids[p]))) {
                ++rowsPerRequest[std::atoi(row[0]->c_str())];
            }
            // Durability: the index operator adds a 0 for a request with no rows at all, so a lost
            // request fails here as 0 against 5.
            for (int request : acknowledged[p])
                EXPECT_EQ(rowsPerRequest[request], batch) << "request " << request;
            // Atomicity: this also covers requests that were stored but never acknowledged. Any
            // request that left a trace must have all 5 rows.
            for (const auto& [request, rows] : rowsPerRequest)
                EXPECT_EQ(rows, batch) << "request " << request;
        }
    }
}

TEST_P(ServletLifeTest, MalformedOversizedAndSlowRequestsDoNotHurtTheServlet) {
    const long long id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
    const HttpReply oversized =
        call(*servlet, "insert",
             {{"producerId", std::to_string(id)},
              {"insert", messageRow("7", "big", std::string(1024 * 1024, 'x'))}});
    EXPECT_EQ(oversized.status, 414);
    EXPECT_TRUE(oversized.parsed().isException) << oversized.body;
    // Sent over a raw socket because an HTTP client library would not produce such a request.
    // Comparing rfind from position 0 with 0 tests for a prefix.
    EXPECT_EQ(rawExchange(servlet->port(), "HELLO\r\n\r\n", 3s).rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(rawExchange(servlet->port(),
                          "POST /tolv/insert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", 3s)
                  .rfind("HTTP/1.1 4", 0),
              0u);
    EXPECT_EQ(call(*servlet, "getStatus", {{"producerId", "%zz"}}).parsed().messages.back(),
              "Non Integer parameter producerId: %zz");
    EXPECT_EQ(call(*servlet, "../../etc/passwd", {}).status, 404);

    // A client that stops half-way through its request is cut off; others are served meanwhile.
    std::string stalled;
    // The blank line that ends the headers is never sent, so the request stays incomplete. The 15
    // s given here exceed the 8 s bound below, so the servlet has to be the one that ends the
    // exchange.
    std::thread slow([&] {
        stalled =
            rawExchange(servlet->port(), "GET /tolv/getStatus?producerId=1 HTTP/1.1\r\n", 15s);
    });
    // Gives the stalled client time to connect first, so the next request really is served beside
    // it.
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


// The TEST_P cases above run only through this line, once for each entry of allBackends.
INSTANTIATE_TEST_SUITE_P(Stores, ServletLifeTest, ::testing::ValuesIn(allBackends), backendName);

TEST(ServletStart, InMemoryDatabasePrefixAndCleanStop) {
    // The trailing slash of the prefix is dropped, so /a/b/ is served as /a/b.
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
    // A statement that is not a query is refused, and the request after it shows that the
    // producer's registration is still there.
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
        // The recursion has no end condition, so only the servlet's own time limit of 2000 ms can
        // end this query.
        slow = call(servlet, "execute",
                    {{"producerId", std::to_string(id)},
                     {"select", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                "SELECT count(*) FROM c"}});
    });
    // After 500 ms the query is running and well short of its limit. The stop must therefore wait
    // for it, and the client still gets the ordinary time-limit reply instead of a broken
    // connection.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(servlet.stop(SIGTERM), 0);
    request.join();
    EXPECT_EQ(slow.status, 400);
    EXPECT_EQ(slow.parsed().messages.back(), "the query ran longer than 2000 ms");
}


TEST(ServletStart, IdsCountedUpBeforeRandomIdsAreNeverIssuedAgain) {
    // A database of a servlet that counted ids up: producers 1 to 3 issued, 2 of them withdrawn.
    WorkDir dir;
    const std::string db = dir.path() + "/old.db";
    // The schema has no tolv_issued_id table, so the servlet must add it when it opens the
    // database. Only row 3 is left, but AUTOINCREMENT remembers the highest id given out, which
    // shows that 1 and 2 were used as well.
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
    // Needs the sqlite3 command on the path. The schema is passed in double quotes, so it may
    // contain single quotes only.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + schema + "\"").c_str()), 0);
    ServletProcess servlet({"--db", db});
    ASSERT_TRUE(servlet.started());
    EXPECT_GT(registerProducer(servlet, "quibJobExOutMessage", ""), 3);
    // The inner query sorts so that the ids are joined in order, and the limit of 3 leaves out the
    // id just registered.
    EXPECT_EQ(queryDatabase(db, "SELECT group_concat(id) FROM (SELECT id FROM tolv_issued_id "
                                "WHERE id <= 3 ORDER BY id)"),
              (DatabaseRows{{std::string("1,2,3")}}));
}

TEST(ServletStart, TablesFileAndStartFailures) {
    WorkDir dir;
    const std::string tables = dir.path() + "/tables.sql";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the servlet reads it.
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
        // The second argument names the file that receives standard error; it is read after the
        // block, when this servlet object is gone.
        ServletProcess servlet({"--db", dir.path() + "/s.db", "--tables", tables},
                               dir.path() + "/stderr");
        ASSERT_TRUE(servlet.started());
        EXPECT_GT(registerProducer(servlet, "extra", "WHERE (a='x')"), 0);
    }
    const std::string said = dir.read("stderr");
    // The end of the new name is not fixed, so the message is checked in two pieces around it.
    EXPECT_NE(said.find("tolv-servlet: table extra (a TEXT, b INTEGER) is renamed extra_squatted_"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(": the declaration of extra (a TEXT) takes its name"), std::string::npos);
    // The producer registered in the first run must follow its table to the new name; the one
    // registered just now belongs to the new extra and is not counted.
    EXPECT_EQ(queryDatabase(dir.path() + "/s.db", "SELECT count(*) FROM tolv_producer WHERE "
                                                  "tableName LIKE 'extra_squatted_%'")
                  .at(0)
                  .at(0),
              "1");
    // One statement other than CREATE TABLE makes the start fail, even after a valid declaration.
    std::ofstream(tables) << "CREATE TABLE extra (a TEXT); DROP TABLE extra;\n";
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db " + dir.path() + "/t.db --tables " + tables),
              1);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db " + dir.path() + "/t.db --tables " +
                         dir.path() + "/missing"),
              1);
    EXPECT_EQ(exitStatus("--db " + dir.path() + "/nodir/x/s.db --listen 127.0.0.1:0"), 1);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:0 --db 'host=" + dir.path() + " user=nobody'"), 1)
        << "a PostgreSQL server that is not there";
    // Status 2 means the command line itself was refused, while the failures above with status 1
    // had valid options but could not start. Here the port is missing, and in the next line it
    // exceeds 65535.
    EXPECT_EQ(exitStatus("--listen 127.0.0.1"), 2);
    EXPECT_EQ(exitStatus("--listen 127.0.0.1:99999"), 2);
    EXPECT_EQ(exitStatus("--prefix nope"), 2);
    EXPECT_EQ(exitStatus("--bogus 1"), 2);
}


} // namespace
} // namespace tolv::test
