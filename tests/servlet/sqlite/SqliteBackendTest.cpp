// The SQLite store's files: what a long run of commits leaves on disk.
#include "JobProcess.h" // WorkDir
#include "sqlite/Sqlite.h"
#include "Backends.h"
#include "store/Store.h"

#include <gtest/gtest.h>

#include <filesystem>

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

} // namespace
} // namespace vrk::servlet
