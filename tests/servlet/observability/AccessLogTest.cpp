// The access log in-process: buffered lines reach the file within a second, before a reopen and
// when the log is destroyed.
#include "observability/AccessLog.h"

#include "JobProcess.h"     // WorkDir
#include "ServletProcess.h" // fileText

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vrk::servlet {
namespace {

using namespace std::chrono_literals;
using tolv::test::fileText;

// Feeds made-up insert requests straight to an AccessLog, without a server, and reads the file
// back to see when buffered lines arrive. Each test marks its lines with a producer id and
// searches for it with a blank after the number, so that 41 cannot match 410.
HttpRequest requestFor(const std::string& producer) {
    HttpRequest request;
    request.path = "/tolv/insert";
    request.query = "producerId=" + producer;
    request.remoteAddress = "127.0.0.1";
    return request;
}

void record(AccessLog& log, const std::string& producer) {
    // The expected status=200 comes from the default HttpResponse.
    log.record(requestFor(producer), HttpResponse(), std::chrono::steady_clock::duration::zero());
}

TEST(AccessLogBuffer, ALineReachesTheFileWithinASecondWithoutAStop) {
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/access.log";
    AccessLog log(path, "/tolv");
    record(log, "41");
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    // Polls rather than sleeping the full second, so the test ends as soon as the line is there.
    while (fileText(path).find("producer=41 ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(fileText(path).find("op=insert producer=41 status=200"), std::string::npos) << fileText(path);
}

TEST(AccessLogBuffer, LinesBeforeAReopenGoToTheOldFileAndTheRestAtTheEnd) {
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/access.log";
    {
        AccessLog log(path, "/tolv");
        record(log, "1");
        // The open file follows its inode through the rename, so the line still buffered must land
        // in the ".1" file. Reopening before the rename would leave nothing to tell apart.
        ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
        EXPECT_EQ(log.reopen(), std::nullopt);
        EXPECT_NE(fileText(path + ".1").find("producer=1 "), std::string::npos) << "written before the reopen";
        for (int i = 0; i < 1000; ++i)
            record(log, "2");
    }
    // Read only after the block has destroyed the log, which is what writes out the lines still
    // buffered.
    std::istringstream lines(fileText(path));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(" producer=2 ") != std::string::npos;
    EXPECT_EQ(count, 1000) << "every line, whole, once the log is destroyed";
    EXPECT_EQ(fileText(path + ".1").find("producer=2 "), std::string::npos);
}

} // namespace
} // namespace vrk::servlet
