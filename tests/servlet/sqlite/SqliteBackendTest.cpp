// The SQLite store's files: what a long run of commits leaves on disk.
#include "JobProcess.h" // WorkDir
#include "sqlite/Sqlite.h"
#include "Backends.h"
#include "store/Store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vrk::servlet {
namespace {

const Caller nobody{"", true};

std::vector<TableDeclaration> messageTable() {
    TableDeclaration declaration;
    declaration.name = "quibJobExOutMessage";
    for (const char* column : {"quibDatabaseHost", "quibDatabaseName", "quibJobId", "kind", "name",
                               "value", "updateTime"})
        declaration.columns.push_back({column, "TEXT"});
    return {declaration};
}

// Every commit adds pages to the write-ahead log; the store copies them back
// into the database as it goes, so the log stays at about the size that
// starts a checkpoint (1000 pages) instead of holding every commit.
TEST(SqliteStore, TheWriteAheadLogIsCopiedBackAndStaysBounded) {
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/servlet.db";
    {
        Store store(openBackend(path), messageTable(), QueryLimits(), Quotas());
        const long long id = store.registerProducer(nobody, "quibJobExOutMessage",
                                                    "WHERE (quibJobId='7')", 0, 600000, "");
        store.setBufferSize(nobody, id, 1000000);
        for (int i = 0; i < 6000; ++i) {
            store.insert(nobody, id,
                         {"INSERT into quibJobExOutMessage VALUES ('h','d','7','k','n','" +
                          std::to_string(i) + "','t')"});
        }
        // Under load the log may reach the size it is cut back to (16 MiB) before a
        // checkpoint finishes; without checkpoints 6000 commits would leave about 50 MB.
        EXPECT_LE(std::filesystem::file_size(path + "-wal"), 16u << 20)
            << "bytes of write-ahead log after 6000 commits";
        EXPECT_GT(std::filesystem::file_size(path), 64u << 10)
            << "bytes of database: the log was never copied back";
    }
}

// A log grown large before the store opened (here 40 MB, written by another
// connection that never copied it back) is cut back once it starts again.
TEST(SqliteStore, ALogGrownLargeIsCutBack) {
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/servlet.db";
    { Store created(openBackend(path), messageTable(), QueryLimits(), Quotas()); }
    const Connection other = openConnection(path, SQLITE_OPEN_READWRITE);
    sqlite3_wal_autocheckpoint(other.get(), 0);
    executeScript(other.get(), "PRAGMA journal_mode=WAL; CREATE TABLE filler (b BLOB)");
    for (int i = 0; i < 1000; ++i)
        executeScript(other.get(), "INSERT INTO filler VALUES (zeroblob(40000))");
    ASSERT_GT(std::filesystem::file_size(path + "-wal"), 40u << 20);

    Store store(openBackend(path), messageTable(), QueryLimits(), Quotas());
    const long long id = store.registerProducer(nobody, "quibJobExOutMessage",
                                                "WHERE (quibJobId='7')", 0, 600000, "");
    for (int i = 0; i < 10; ++i) {
        store.insert(nobody, id,
                     {"INSERT into quibJobExOutMessage VALUES ('h','d','7','k','n','" +
                      std::to_string(i) + "','t')"});
    }
    EXPECT_LE(std::filesystem::file_size(path + "-wal"), 16u << 20);
}

// Requests of many producers share commits. Here half of them run past the
// byte budget of a producer, so that their requests fail after their rows
// were written; each is taken back alone, and every other request of the same
// commits keeps its rows, in order.
TEST(SqliteStore, ARequestRefusedInASharedCommitTakesBackOnlyItsOwnRows) {
    constexpr int producers = 8;
    constexpr int requests = 300;
    constexpr long long kept = 50;
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/servlet.db";
    Quotas quotas;
    quotas.maxRowBytesPerProducer = 2000;
    std::vector<long long> ids(producers);
    std::vector<std::vector<std::string>> acknowledged(producers);
    {
        Store store(openBackend(path), messageTable(), QueryLimits(), Quotas(quotas));
        for (int p = 0; p < producers; ++p) {
            ids[p] = store.registerProducer(nobody, "quibJobExOutMessage",
                                            "WHERE (quibJobId='" + std::to_string(p) + "')", 0,
                                            600000, "");
            store.setBufferSize(nobody, ids[p], kept);
        }
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                // Odd producers send 400-byte values: their fifth request is past the budget.
                const std::string padding(p % 2 ? 400 : 0, 'x');
                for (int i = 0; i < requests; ++i) {
                    const std::string value = std::to_string(i) + padding;
                    try {
                        store.insert(nobody, ids[p],
                                     {"INSERT into quibJobExOutMessage VALUES ('h','d','" +
                                      std::to_string(p) + "','k','n','" + value + "','t')"});
                        acknowledged[p].push_back(value);
                    } catch (const ServletError&) {
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    const Connection db = openConnection(path, SQLITE_OPEN_READONLY);
    for (int p = 0; p < producers; ++p) {
        SCOPED_TRACE("producer " + std::to_string(p));
        std::vector<std::string> stored;
        Statement select(db.get(), "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = ?1 "
                                   "ORDER BY rowid");
        select.bind(1, ids[p]);
        while (select.step())
            stored.push_back(select.text(0).value_or(""));
        std::vector<std::string> expected = acknowledged[p];
        if (expected.size() > static_cast<std::size_t>(kept))
            expected.erase(expected.begin(), expected.end() - kept);
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(acknowledged[p].size(), p % 2 ? 4u : static_cast<std::size_t>(requests));
    }
}

} // namespace
} // namespace vrk::servlet
