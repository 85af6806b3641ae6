// -*- C++ -*-
// The browser tests' fixture: one real tolv-servlet (with a checks file) and one headless chromium
// for the whole suite, and the rows the tests publish.
#ifndef TOLV_TESTS_SERVLET_BROWSERFIXTURE_H_
#define TOLV_TESTS_SERVLET_BROWSERFIXTURE_H_

#include "FixtureServer.h" // PropsDir
#include "ServletProcess.h"
#include "WebDriver.h"

#include <gmock/gmock.h>

#include <fstream>
#include <memory>
#include <thread>

namespace tolv::test {

using testing::HasSubstr;
using testing::StartsWith;

inline std::string quotedSql(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

inline std::string now(int offsetSeconds = 0) {
    return std::to_string(time(nullptr) + offsetSeconds);
}

inline std::string startRow(const std::string& jobId, const std::string& host = "node1",
                     const std::string& started = now()) {
    return "INSERT into quibJobExOutStandardInfo VALUES ('db','nightly'," + quotedSql(jobId) + "," +
           quotedSql(host) + ",'/usr/bin/backup','alice'," + quotedSql(started) +
           ",NULL,NULL,NULL," + quotedSql(started) + ")";
}

inline std::string endRow(const std::string& jobId, const std::string& retCode,
                   const std::string& host = "node1", const std::string& started = now(-60)) {
    return "INSERT into quibJobExOutStandardInfo VALUES ('db','nightly'," + quotedSql(jobId) + "," +
           quotedSql(host) + ",'/usr/bin/backup','alice'," + quotedSql(started) + "," +
           quotedSql(now()) + ",'done'," + quotedSql(retCode) + "," + quotedSql(now()) + ")";
}

inline std::string message(const std::string& jobId, const std::string& name, const std::string& value,
                    const std::string& time = now()) {
    return "INSERT into quibJobExOutMessage VALUES ('db','nightly'," + quotedSql(jobId) +
           ",'run'," + quotedSql(name) + "," + quotedSql(value) + "," + quotedSql(time) + ")";
}

// The rows of the Jobs table: job id -> [badge text, last message, host].
inline const char* const jobRowsScript = R"(
  const out = {};
  for (const row of document.querySelectorAll('#jobs tbody tr')) {
    out[row.querySelector('td.job').textContent] = [
      row.querySelector('.badge').textContent, row.querySelector('td.message').textContent,
      row.querySelector('td.host').textContent];
  }
  return out;)";

// A check with a schedule, for the names the checks' tests publish; every other name has the
// default check.
inline const char* const checksFile = R"([[check]]
name = "hourly-*"
every = "1h"
)";

class BrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chromium_ = findProgram("TOLV_CHROMIUM", "chromium");
        chromedriver_ = findProgram("TOLV_CHROMEDRIVER", "chromedriver");
        if (!chromium_ || !chromedriver_)
            return;
        dir_ = new WorkDir();
        dir_->write("checks.toml", checksFile);
        servlet_ = new ServletProcess({"--db", dir_->file("servlet.db"), "--checks", dir_->file("checks.toml")});
        browser_ = new Browser(*chromium_, *chromedriver_, dir_->path());
    }
    static void TearDownTestSuite() {
        delete browser_;
        delete servlet_;
        delete dir_;
        browser_ = nullptr;
        servlet_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!chromium_ || !chromedriver_)
            GTEST_SKIP() << "chromium or chromedriver is not installed (Debian packages chromium, "
                            "chromium-driver; or set TOLV_CHROMIUM and TOLV_CHROMEDRIVER)";
        ASSERT_TRUE(servlet_->started());
        ASSERT_TRUE(browser_->started()) << browser_->failure();
    }

    static std::string base() { return "http://127.0.0.1:" + std::to_string(servlet_->port()); }
    // A page that refreshes its data every 0.3 s instead of 5.
    static std::string page(const std::string& path) { return base() + path + "?refresh=0.3"; }

    static long long producer(const std::string& table, long long interval = 3600000) {
        return registerProducer(*servlet_, table, "", "", interval);
    }
    static void insert(long long id, const std::vector<std::string>& rows) {
        Params params = {{"producerId", std::to_string(id)}};
        for (const auto& row : rows)
            params.emplace_back("insert", row);
        const HttpReply reply = call(*servlet_, "insert", params);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    static json jobRows() { return browser_->run(jobRowsScript); }
    static json waitForBadge(const std::string& jobId, const std::string& badge) {
        return browser_->waitFor(jobRowsScript, [&](const json& rows) {
            return rows.contains(jobId) && rows[jobId][0] == badge;
        });
    }

    static inline std::optional<std::string> chromium_;
    static inline std::optional<std::string> chromedriver_;
    static inline WorkDir* dir_ = nullptr;
    static inline ServletProcess* servlet_ = nullptr;
    static inline Browser* browser_ = nullptr;
};

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_BROWSERFIXTURE_H_
