// A SQLite file under a steady load of inserts and retention stops growing: the pages that
// removed runs free are reused by later inserts, without VACUUM.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "checks/Retention.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/JobViews.h" // the indexes the reads walk

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vrk::servlet {
namespace {

using tolv::test::WorkDir;

constexpr long long t0 = 1718000000; // long ago
constexpr int runsPerRound = 300;
constexpr int messagesPerRun = 20;

long long fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string quotedNumber(long long n) {
    return "'" + std::to_string(n) + "'";
}

// One round on the file: optionally a retention pass, then `runsPerRound` finished runs stored
// by two producers (destroyed at the end, as tolv-job does); the store is closed afterwards, so
// that the write-ahead log is copied into the file.
RetentionPass round(const std::string& path, int first, bool retain) {
    Store store(openBackend(path), parseTableFile(shippedTables), QueryLimits());
    JobViews views(store);
    RetentionPass pass;
    if (retain) {
        RetentionPolicy policy;
        policy.keepRuns = 5;
        policy.keepDays = 1;
        policy.pause = std::chrono::milliseconds(0);
        pass = Retention(store, policy).removeOnce();
    }
    const Caller caller;
    const long long info = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 60000, "");
    const long long messages = store.registerProducer(caller, "quibJobExOutMessage", "", 0, 60000, "");
    store.setBufferSize(caller, info, 1000000);
    store.setBufferSize(caller, messages, 1000000);
    for (int run = first; run < first + runsPerRound; ++run) {
        const std::string id = "'" + std::to_string(run) + "'";
        const std::string start = quotedNumber(t0 + run);
        store.insert(caller, info,
                     {"INSERT into quibJobExOutStandardInfo VALUES ('db','steady'," + id +
                          ",'node1','/bin/job','alice'," + start + ",NULL,NULL,NULL," + start + ")",
                      "INSERT into quibJobExOutStandardInfo VALUES ('db','steady'," + id +
                          ",'node1','/bin/job','alice'," + start + "," + start + ",'exited','0'," +
                          start + ")"});
        std::vector<std::string> lines;
        for (int line = 0; line < messagesPerRun; ++line) {
            lines.push_back("INSERT into quibJobExOutMessage VALUES ('db','steady'," + id +
                            ",'stdout'," + quotedNumber(line) +
                            ",'a line of output of some length, as jobs print them'," + start + ")");
        }
        store.insert(caller, messages, lines);
    }
    store.destroy(caller, info);
    store.destroy(caller, messages);
    return pass;
}

TEST(RetentionFile, StopsGrowingUnderSteadyInsertsAndRetention) {
    WorkDir dir;
    const std::string path = dir.file("steady.db");
    round(path, 0, false);
    const long long first = fileSize(path);
    ASSERT_GT(first, 0);
    std::vector<long long> sizes;
    for (int r = 1; r <= 3; ++r) {
        const RetentionPass pass = round(path, r * runsPerRound, true);
        // All but the newest five runs of the name go.
        EXPECT_EQ(pass.runs, static_cast<std::size_t>(runsPerRound - (r == 1 ? 5 : 0)))
            << "round " << r;
        sizes.push_back(fileSize(path));
    }
    for (std::size_t r = 0; r < sizes.size(); ++r) {
        SCOPED_TRACE("round " + std::to_string(r + 1));
        // Without reuse each round would add the size of the first.
        EXPECT_LE(sizes[r], first + first / 10) << "first " << first;
    }
    RecordProperty("first_round_bytes", std::to_string(first));
    RecordProperty("last_round_bytes", std::to_string(sizes.back()));
}

} // namespace
} // namespace vrk::servlet
