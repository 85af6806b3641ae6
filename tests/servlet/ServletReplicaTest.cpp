// Several tolv-servlet processes on one PostgreSQL database: any of them serves any producer,
// rows are stored once and trimmed exactly whichever servlet takes a request, a servlet killed
// mid-run leaves no half request, and a database restart is answered with 503 and then served
// again without restarting the servlets.
#include "ServletProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using Servlets = std::vector<std::unique_ptr<ServletProcess>>;

// The check is EXPECT because ASSERT macros need a void function. A servlet that failed to start
// still takes its place in the vector, so a test can index servlets[0] to servlets[count - 1]
// either way. Each process stops when its unique_ptr goes.
Servlets startServlets(int count, const std::string& db) {
    Servlets servlets;
    for (int i = 0; i < count; ++i) {
        servlets.push_back(std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db}));
        EXPECT_TRUE(servlets.back()->started());
    }
    return servlets;
}

std::string first(const ServletProcess& servlet, const std::string& operation,
                  const Params& params) {
    return call(servlet, operation, params).parsed().first();
}

// The value column of a producer's rows, oldest first.
std::vector<std::string> storedValues(const std::string& db, long long id) {
    // The query goes straight to the database and not through a servlet, so it also finds the rows
    // of a producer that has been destroyed. A NULL value comes back as the text NULL.
    std::vector<std::string> values;
    for (const auto& row :
         queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = " +
                               std::to_string(id) + " ORDER BY rowid"))
        values.push_back(row[0].value_or("NULL"));
    return values;
}

// One PostgreSQL database for each test. Every servlet a test starts gets the same location in db,
// so the database is all they have in common.
class ServletReplicas : public ::testing::Test {
protected:
    // The order of these members matters: database is built from dir.path() and db from database,
    // and they are destroyed in reverse. Servlets are locals of the test body, so they are gone
    // before the database is.
    WorkDir dir;
    TestDatabase database{Backend::postgresql, dir.path()};
    std::string db = database.location();
};

// Each step for one producer goes to a servlet other than the one that did the step before it, so
// a value held only in one process's memory would show up as a wrong answer.
TEST_F(ServletReplicas, AnyServletServesAnyProducer) {
    const Servlets servlets = startServlets(3, db);
    const ServletProcess& a = *servlets[0];
    const ServletProcess& b = *servlets[1];
    const ServletProcess& c = *servlets[2];
    const long long id = registerProducer(a, "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    // The buffer size is set through b and read back through c, while the producer was registered
    // through a.
    EXPECT_EQ(first(b, "setBufferSize", {{"producerId", pid}, {"bufferSize", "2"}}), "2");
    EXPECT_EQ(first(c, "getBufferSize", {{"producerId", pid}}), "2");
    // Three rows go into a buffer of 2, so the oldest is trimmed: after 1, 2 and 3 the table holds
    // 2 and 3. Each insert still answers 1, the rows it took and not the rows kept.
    for (const char* value : {"1", "2", "3"})
        EXPECT_EQ(
            first(c, "insert", {{"producerId", pid}, {"insert", messageRow("7", "n", value)}}),
            "1");
    // A row the predicate refuses, sent to a servlet that never saw the producer register.
    EXPECT_TRUE(call(b, "insert", {{"producerId", pid}, {"insert", messageRow("8", "n", "x")}})
                    .parsed()
                    .isException);
    // Also shows that the refused row x left nothing behind, since the count is still 2.
    const ParsedReply status = call(a, "getStatus", {{"producerId", pid}}).parsed();
    ASSERT_EQ(status.rows.size(), 1u);
    EXPECT_EQ(status.rows[0].at(7), "2"); // rowsStored
    EXPECT_EQ(call(b, "execute",
                   {{"producerId", pid},
                    {"select", "SELECT value FROM quibJobExOutMessage ORDER BY rowid"}})
                  .parsed()
                  .rows,
              (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
    // Column 5 of the status row is the termination interval, here set through c and read through
    // a.
    EXPECT_EQ(
        first(c, "setTerminationInterval", {{"producerId", pid}, {"terminationInterval", "90000"}}),
        "90000");
    EXPECT_EQ(call(a, "getStatus", {{"producerId", pid}}).parsed().rows.at(0).at(5), "90000");

    // A table declared through one servlet is known to the others.
    ASSERT_GT(registerProducer(a, "replicaNotes", "", "note TEXT"), 0);
    // Here b gets no column list for the table. The registration and the insert through c can only
    // work if the declaration made through a is found in the database.
    const long long notes = registerProducer(b, "replicaNotes", "WHERE (note='x')");
    EXPECT_EQ(first(c, "insert",
                    {{"producerId", std::to_string(notes)},
                     {"insert", "INSERT into replicaNotes VALUES ('x')"}}),
              "1");

    // The destroy goes through a, and the loop asks only b and c, which were not told of it
    // directly. Both must refuse the producer as unknown.
    EXPECT_EQ(first(a, "destroy", {{"producerId", pid}}), pid);
    for (const ServletProcess* servlet : {&b, &c}) {
        const ParsedReply refused = call(*servlet, "getStatus", {{"producerId", pid}}).parsed();
        ASSERT_TRUE(refused.isException);
        EXPECT_NE(refused.allMessages().find("(unknown, withdrawn or expired)"), std::string::npos);
    }
    // Destroying the producer does not delete its rows: the two that were kept are still in the
    // table.
    EXPECT_EQ(storedValues(db, id), (std::vector<std::string>{"2", "3"}));
}

// Sixteen clients at once, each sending every request to the next servlet in turn. A row stored
// twice, lost, or trimmed against an outdated count would change the exact list of values compared
// at the end.
TEST_F(ServletReplicas, RoundRobinRowsAreStoredOnceAndTrimmedExactly) {
    constexpr int producers = 16;
    constexpr int rowsEach = 500;
    constexpr int kept = 300;
    const Servlets servlets = startServlets(3, db);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<long long> ids(producers);
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const std::string job = "r" + std::to_string(p);
            // Producer p begins at servlet p % 3 and moves on by one with every request. Producer
            // 4, for example, registers at servlet 1, sets its buffer at servlet 2 and sends its
            // first insert to servlet 0.
            std::size_t next = static_cast<std::size_t>(p);
            const auto servlet = [&]() -> const ServletProcess& {
                return *servlets[next++ % servlets.size()];
            };
            ids[p] = registerProducer(servlet(), "quibJobExOutMessage", jobPredicate(job));
            const std::string pid = std::to_string(ids[p]);
            call(servlet(), "setBufferSize",
                 {{"producerId", pid}, {"bufferSize", std::to_string(kept)}});
            // The batch size follows from the row reached: row 0 sends 1, row 1 sends 2, row 3
            // sends 4, and from then on 4 each time, up to row 499, where min cuts the last batch
            // to the 1 row left. Row numbers therefore run from 0 to 499 without a gap.
            for (int row = 0; row < rowsEach;) {
                Params params = {{"producerId", pid}};
                const int batch = std::min(1 + row % 4, rowsEach - row);
                for (int i = 0; i < batch; ++i)
                    params.emplace_back("insert", messageRow(job, "n", std::to_string(row + i)));
                // Only a reply naming the whole batch counts, so a failed or partly accepted
                // insert leaves the total below 16 * 500 = 8000.
                if (first(servlet(), "insert", params) == std::to_string(batch))
                    acknowledged += batch;
                row += batch;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(acknowledged, producers * rowsEach);
    // With 500 rows sent and 300 kept, the values 200 to 499 must remain. One thread sends all
    // rows of a producer, each request after the reply to the last, so their order in the table is
    // the order of sending.
    std::vector<std::string> newest;
    for (int row = rowsEach - kept; row < rowsEach; ++row)
        newest.push_back(std::to_string(row));
    for (int p = 0; p < producers; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(storedValues(db, ids[p]), newest);
        // Each servlet must report the same count, whichever of them took the last insert.
        for (const auto& servlet : servlets) {
            EXPECT_EQ(call(*servlet, "getStatus", {{"producerId", std::to_string(ids[p])}})
                          .parsed()
                          .rows.at(0)
                          .at(7),
                      std::to_string(kept));
        }
    }
}

// Clients insert batches through all three servlets while one is killed at a random moment.
// Afterwards every request found in the table must have all 5 rows, and every acknowledged request
// must be there.
TEST_F(ServletReplicas, AKilledServletLeavesNoHalfRequestAndTheOthersGoOn) {
    constexpr int producers = 8;
    constexpr int batch = 5;
    constexpr int maxRequests = 5000;
    constexpr int afterKill =
        20; // requests each producer still has stored once one servlet is gone
    Servlets servlets = startServlets(3, db);
    // The seed sets only the delay before the kill. It is part of the trace, so a failure shows
    // which delay was drawn.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<long long> ids(producers);
    // One set for each producer, touched only by that producer's thread until the join and read by
    // the test afterwards, so it needs no lock.
    std::vector<std::set<int>> acknowledged(producers);
    std::atomic<bool> killed{false};
    std::atomic<int> acknowledgedAfterKill{0};
    for (int p = 0; p < producers; ++p) {
        ids[p] = registerProducer(*servlets[p % 3], "quibJobExOutMessage",
                                  jobPredicate("k" + std::to_string(p)));
        // At most 5000 requests of 5 rows make 25000 rows, well below this buffer. With a smaller
        // one, trimming could cut into an old request and look like a half-stored one.
        call(*servlets[0], "setBufferSize",
             {{"producerId", std::to_string(ids[p])}, {"bufferSize", "100000"}});
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const std::string job = "k" + std::to_string(p);
            // Each thread keeps its own record of which servlets have stopped answering, so it may
            // lose one request of its own before it avoids the killed one.
            std::vector<bool> gone(servlets.size(), false);
            std::size_t next = static_cast<std::size_t>(p);
            int storedAfterKill = 0;
            for (int request = 0; request < maxRequests && storedAfterKill < afterKill; ++request) {
                // Skips servlets that gave no answer. This ends only while at least one entry is
                // still false, which holds because the test kills just one of the three.
                while (gone[next % servlets.size()])
                    ++next;
                const std::size_t chosen = next++ % servlets.size();
                Params params = {{"producerId", std::to_string(ids[p])}};
                // The name column carries the request number and the value column the place in the
                // batch, so the rows of one request can be counted later.
                for (int i = 0; i < batch; ++i)
                    params.emplace_back(
                        "insert", messageRow(job, std::to_string(request), std::to_string(i)));
                // Read before the call, so only a request begun after the kill counts towards the
                // 20. One that was under way when the servlet died does not.
                const bool after = killed;
                const HttpReply reply = call(*servlets[chosen], "insert", params);
                // Status 0 means no HTTP answer, and the rows may or may not have been committed.
                // The request is neither repeated nor recorded as acknowledged; the final check
                // only demands that it left 0 or 5 rows.
                if (reply.status == 0) {
                    gone[chosen] = true; // the producer goes on through the others
                    continue;
                }
                if (reply.parsed().first() == std::to_string(batch)) {
                    acknowledged[p].insert(request);
                    if (after) {
                        ++acknowledgedAfterKill;
                        ++storedAfterKill;
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 600)(random)));
    // SIGKILL cannot be caught, so the servlet has no chance to finish or roll back a request
    // itself. The expected value is the shell's convention, 128 + 9 = 137.
    EXPECT_EQ(servlets[1]->stop(SIGKILL), 128 + SIGKILL);
    killed = true;
    for (auto& t : threads)
        t.join();
    // 8 producers with 20 requests each make 160. A producer that used up its 5000 requests first
    // would leave the total short.
    EXPECT_EQ(acknowledgedAfterKill, producers * afterKill);
    for (int p = 0; p < producers; ++p) {
        SCOPED_TRACE(p);
        std::map<int, int> rowsPerRequest;
        for (const auto& row :
             queryDatabase(db, "SELECT name FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                   std::to_string(ids[p])))
            ++rowsPerRequest[std::atoi(row[0]->c_str())];
        // The [] operator adds a missing request with 0 rows, so an acknowledged request that was
        // lost fails here as 0 against 5.
        for (int request : acknowledged[p])
            EXPECT_EQ(rowsPerRequest[request], batch) << "request " << request;
        // Covers the requests without an acknowledgement as well: whatever is in the table must be
        // a whole batch.
        for (const auto& [request, rows] : rowsPerRequest)
            EXPECT_EQ(rows, batch) << "request " << request;
    }
}

// The database records when a producer was last heard from, but time with no servlet running must
// not use up its interval. Both sleeps last 4500 ms against an interval of 3000 ms; only the
// second may end the producer.
TEST_F(ServletReplicas, TheSilenceOfAnOutageIsNotCounted) {
    constexpr long long interval = 3000;
    long long id = 0;
    {
        const Servlets before = startServlets(1, db);
        id = registerProducer(*before[0], "quibJobExOutMessage", "", "", interval);
        ASSERT_GT(id, 0);
        // Killed and not shut down, so the servlet cannot note anything about its end in the
        // database.
        EXPECT_EQ(before[0]->stop(SIGKILL), 128 + SIGKILL);
    }
    // Every servlet down for longer than the producer's interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(interval + 1500));
    const Servlets after = startServlets(1, db);
    const std::string pid = std::to_string(id);
    EXPECT_FALSE(call(*after[0], "getStatus", {{"producerId", pid}}).parsed().isException)
        << "the producer expired during the outage";
    // Silent again with a servlet running, it expires after its interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(interval + 1500));
    const ParsedReply expired = call(*after[0], "getStatus", {{"producerId", pid}}).parsed();
    ASSERT_TRUE(expired.isException);
    EXPECT_NE(expired.allMessages().find("(unknown, withdrawn or expired)"), std::string::npos);
}

// Uses a PostgreSQL server of its own, since halting it must not disturb another test. The same
// two servlet processes run from start to end.
TEST(ServletDatabaseRestart, RequestsFailWith503WhileItIsDownAndSucceedAfterwards) {
    WorkDir dir;
    PostgresServer server(dir.path());
    const std::string db = server.conninfo();
    const Servlets servlets = startServlets(2, db);
    const long long id = registerProducer(*servlets[0], "quibJobExOutMessage", jobPredicate("7"));
    const std::string pid = std::to_string(id);
    const auto insert = [&](const ServletProcess& servlet, const std::string& value) {
        return call(servlet, "insert",
                    {{"producerId", pid}, {"insert", messageRow("7", "n", value)}});
    };
    // Collects the values whose insert was acknowledged, in order, as the expected content of the
    // table.
    std::vector<std::string> stored;
    for (const auto& servlet : servlets) {
        ASSERT_EQ(insert(*servlet, "before").status, 200);
        stored.push_back("before");
    }

    server.halt();
    // Three rounds over two servlets, so each also has to answer once its earlier connection is
    // known to be broken. A refusal must come within 6 s and be marked recoverable, which tells
    // the client it may try again.
    for (int i = 0; i < 3; ++i) {
        for (const auto& servlet : servlets) {
            const auto started = std::chrono::steady_clock::now();
            const HttpReply reply = insert(*servlet, "down");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "a request hung";
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_TRUE(reply.parsed().recoverable.back()) << reply.body;
        }
    }

    server.resume();
    for (const auto& servlet : servlets) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // A servlet may still refuse for a while after the database is back, so the insert is
        // repeated every 200 ms for up to 15 s. The first 200 ends the loop, which leaves exactly
        // one acknowledged row for each servlet.
        while (status != 200 && std::chrono::steady_clock::now() < deadline) {
            status = insert(*servlet, "after").status;
            if (status != 200)
                std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(status, 200) << "the servlet did not come back";
        stored.push_back("after");
    }
    // Expects before, before, after, after. A row from an insert answered with 503, be it down or
    // an early try of after, would appear here as an extra value.
    EXPECT_EQ(storedValues(db, id), stored);
}

} // namespace
} // namespace tolv::test
