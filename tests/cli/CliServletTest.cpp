// tolv against one real tolv-servlet holding tolv-run jobs of each outcome: its tables for a
// terminal and for scripts, its JSON, times, help, and the exit status of each failure. No test
// here adds a job to that servlet (those that need more start their own, CliOwnServletTest.cpp),
// so that what each one lists does not hang on the order the tests run in.
#include "CliServletFixture.h"
#include "RunProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::json;

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The table's rows by job id (its second column), without the header.
std::map<std::string, std::vector<std::string>> rowsById(const std::string& table) {
    std::map<std::string, std::vector<std::string>> rows;
    const auto all = lines(table);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto row = fields(all[i]);
        if (row.size() > 1)
            rows[row[1]] = row;
    }
    return rows;
}

// One servlet for the suite, with three jobs: "good" ended 0, "bad" ended 3, "gone" lost (its
// tolv-run killed, its producers expired after three heartbeats of a second).
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new WorkDir;
        servlet = new ServletWithSettings(*dir);
        run({"--job-id", "good", "--name", "nightly", "--", "true"});
        run({"--job-id", "bad", "--name", "nightly", "--", "sh", "-c", "echo to-err >&2; exit 3"});
        RunProcess gone(*dir, {"--job-id", "gone", "--name", "hourly", "--heartbeat", "1", "--",
                               "sleep", "30"},
                        environment());
        std::this_thread::sleep_for(1500ms);
        gone.signal(SIGKILL);
        gone.wait();
        for (int i = 0; i < 100 && !lost("gone"); ++i)
            std::this_thread::sleep_for(100ms);
    }
    static void TearDownTestSuite() {
        delete servlet;
        delete dir;
    }

    static std::map<std::string, std::string> environment() { return servlet->env(); }
    static void run(const std::vector<std::string>& args) {
        runTolvRun(*dir, args, environment());
    }
    static bool lost(const std::string& id) {
        const CliResult jobs = runTolv({"jobs", "--state", "lost", "--json"}, environment());
        return jobs.out.find("\"" + id + "\"") != std::string::npos;
    }
    static Json apiGet(const std::string& path) {
        httplib::Client client("127.0.0.1", servlet->servlet().port());
        const auto answer = client.Get(path);
        return answer ? Json::parse(answer->body) : Json();
    }

    static WorkDir* dir;
    static ServletWithSettings* servlet;
};

WorkDir* CliTest::dir = nullptr;
ServletWithSettings* CliTest::servlet = nullptr;

TEST_F(CliTest, JobsForScriptsAreTabSeparatedWithEveryOutcome) {
    const CliResult result = runTolv({"jobs"}, environment());
    ASSERT_EQ(result.status, 0) << result.err;
    const auto table = lines(result.out);
    ASSERT_EQ(table.size(), 4u) << result.out;
    EXPECT_EQ(fields(table[0]), (std::vector<std::string>{"state", "job", "name", "host", "user",
                                                          "started", "duration", "last message"}));
    std::map<std::string, std::string> states;
    for (std::size_t i = 1; i < table.size(); ++i) {
        const auto row = fields(table[i]);
        ASSERT_EQ(row.size(), 8u) << table[i];
        states[row[1]] = row[0];
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"good", "ok"}, {"bad", "failed"}, {"gone", "lost"}}));
    EXPECT_EQ(result.out.find('\033'), std::string::npos) << "no colour into a pipe";
}

TEST_F(CliTest, JobFiltersSelectByOutcomeStateAndName) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> ids;
    } cases[] = {
        {{"--outcome", "failed"}, {"bad"}},
        {{"--outcome", "ok"}, {"good"}},
        {{"--state", "lost"}, {"gone"}},
        {{"--name", "night*"}, {"bad", "good"}},
        {{"--name", "hourly"}, {"gone"}},
        {{"--since", "1h"}, {"bad", "gone", "good"}},
        {{"--limit", "1", "--name", "nightly"}, {"bad"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"jobs", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = runTolv(args, environment());
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> ids;
        const Json answer = Json::parse(result.out);
        for (const auto& job : answer["jobs"])
            ids.push_back(job["jobId"]);
        if (c.args[0] != "--limit")
            std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.args[0] << " " << c.args[1] << ": " << result.out;
    }
}

TEST_F(CliTest, JsonIsTheServletsOwnJobObjects) {
    const CliResult result = runTolv({"jobs", "--json", "--name", "nightly"}, environment());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Json::parse(result.out)["jobs"], apiGet("/api/v1/jobs?q=nightly")["jobs"]);
}

TEST_F(CliTest, ShowAndTailGiveTheJobsMessagesAndOutput) {
    const CliResult show = runTolv({"show", "bad"}, environment());
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("state: failed"));
    EXPECT_THAT(show.out, HasSubstr("end: exited 3"));
    EXPECT_THAT(show.out, HasSubstr("! to-err"));
    EXPECT_THAT(show.out, HasSubstr("resources: maxrss "));
    const CliResult tail = runTolv({"tail", "bad"}, environment());
    ASSERT_EQ(tail.status, 0) << tail.err;
    const auto messages = lines(tail.out);
    ASSERT_GE(messages.size(), 2u) << tail.out;
    EXPECT_THAT(messages.front(), HasSubstr("run/command")) << "oldest first";
    EXPECT_THAT(tail.out, Not(HasSubstr("stderr/"))) << "output lines are shown by show";
    EXPECT_EQ(runTolv({"tail", "-f", "gone"}, environment()).status, 1) << "a lost job";
}

// show --json is one document of the servlet's objects: the job's detail, its steps and every
// message oldest first; tail --json writes the same messages, one object a line.
TEST_F(CliTest, ShowAndTailJsonAreTheServletsObjects) {
    const CliResult show = runTolv({"show", "bad", "--json"}, environment());
    ASSERT_EQ(show.status, 0) << show.err;
    const Json document = Json::parse(show.out);
    EXPECT_EQ(document["job"], apiGet("/api/v1/jobs/localhost/nightly/bad"));
    EXPECT_EQ(document["steps"], Json::array());
    Json newestFirst = apiGet("/api/v1/jobs/localhost/nightly/bad/messages?limit=1000")["messages"];
    ASSERT_GE(newestFirst.size(), 2u);
    std::reverse(newestFirst.begin(), newestFirst.end());
    EXPECT_EQ(document["messages"], newestFirst);

    const CliResult tail = runTolv({"tail", "bad", "--json"}, environment());
    ASSERT_EQ(tail.status, 0) << tail.err;
    Json tailed = Json::array();
    for (const std::string& line : lines(tail.out))
        tailed.push_back(Json::parse(line));
    EXPECT_EQ(tailed, newestFirst);
}

// Times for scripts are clock times of the local zone, or of UTC with --utc, whatever TZ says.
TEST_F(CliTest, UtcWritesTheTimesInUtc) {
    auto env = environment();
    env["TZ"] = "XST-5:30"; // UTC+05:30, with no time zone files needed
    const Json job = Json::parse(runTolv({"jobs", "--json", "--name", "hourly"}, env).out)["jobs"].at(0);
    const std::time_t start = std::stoll(job["startTime"].get<std::string>());
    const auto written = [](std::time_t seconds, const char* format) {
        std::tm parts{};
        gmtime_r(&seconds, &parts);
        char text[40];
        std::strftime(text, sizeof text, format, &parts);
        return std::string(text);
    };
    const std::string utc = written(start, "%Y-%m-%d %H:%M:%SZ");
    const std::string local = written(start + 19800, "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(rowsById(runTolv({"jobs", "--name", "hourly", "--utc"}, env).out)["gone"].at(5), utc);
    EXPECT_EQ(rowsById(runTolv({"jobs", "--name", "hourly"}, env).out)["gone"].at(5), local);
    EXPECT_THAT(runTolv({"show", "gone", "--utc"}, env).out, HasSubstr("started: " + utc + " ("));
    for (const std::string& line : lines(runTolv({"tail", "gone", "--utc"}, env).out))
        EXPECT_THAT(line, testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}Z  ")) << line;
}

TEST_F(CliTest, OnATerminalTablesFitItsWidthAndAreColouredUnlessNoColor) {
    const std::size_t rows = lines(runTolv({"jobs"}, environment()).out).size();
    for (unsigned columns : {40u, 200u}) {
        const CliResult result = runTolv({"jobs"}, environment(), columns);
        ASSERT_EQ(result.status, 0) << result.err;
        const auto table = lines(result.out);
        ASSERT_EQ(table.size(), rows) << "the rows of the listing for scripts: " << result.out;
        EXPECT_EQ(table[0].rfind("STA", 0), 0u) << table[0];
        bool cut = false;
        for (const std::string& line : table) {
            std::string plain;
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\033')
                    i = line.find('m', i);
                else
                    plain += line[i];
            }
            EXPECT_LE(characters(plain), columns) << plain;
            cut = cut || plain.find("\xE2\x80\xA6") != std::string::npos;
        }
        EXPECT_EQ(cut, columns == 40) << result.out;
        EXPECT_THAT(result.out, HasSubstr("\033[")) << "colours on a terminal";
    }
    auto noColour = environment();
    noColour["NO_COLOR"] = "1";
    const CliResult plain = runTolv({"jobs"}, noColour, 200);
    EXPECT_EQ(plain.out.find('\033'), std::string::npos);
}

TEST_F(CliTest, EachFailureHasItsStatusAndOneLine) {
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* says;
    } cases[] = {
        {{"show", "nope"}, {}, 1, "no job nope"},
        {{"frobnicate"}, {}, 2, "unknown command frobnicate"},
        {{"jobs", "--state", "asleep"}, {}, 2, "--state must be one of"},
        {{"jobs", "--since", "soon"}, {}, 2, "--since takes a duration"},
        {{"show"}, {}, 2, "usage: tolv show JOB"},
        {{"jobs", "--servlet", "127.0.0.1:1"}, {}, 2, "needs the scheme"},
        {{"jobs", "--servlet", "http://127.0.0.1:1"}, {}, 3, "cannot reach the servlet at http://127.0.0.1:1"},
        {{"jobs"}, {{"TOLV_SERVLET", "http://alice:pw1@127.0.0.1:1/tolv"}}, 3,
         "cannot reach the servlet at http://127.0.0.1:1: "},
        {{"jobs"}, {{"HEAD_PATH", "/nonexistent"}, {"TOLV_SERVLET", ""}}, 2, "no servlet"},
    };
    for (const auto& c : cases) {
        auto env = environment();
        for (const auto& [name, value] : c.env)
            env[name] = value;
        const CliResult result = runTolv(c.args, env);
        EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.says));
        EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr("pw1"))) << "never a URL's password";
    }
}

// --help and --version answer on standard output without asking any servlet, whatever else the
// command line holds.
TEST(CliHelp, HelpAndVersionNeedNoServlet) {
    const std::map<std::string, std::string> nowhere = {
        {"HEAD_PATH", "/nonexistent"}, {"TOLV_SERVLET", ""}, {"TOLV_SITE_DIR", "/nonexistent"}};
    const struct {
        std::vector<std::string> args;
        const char* pattern; // of the whole of standard output
    } cases[] = {
        {{"--help"}, "Usage: tolv \\[OPTION\\]\\.\\.\\. COMMAND(.|\n)*Exit status: 0 success(.|\n)*"},
        {{"jobs", "-h"}, "Usage: tolv (.|\n)*"},
        {{"--version"}, "tolv [0-9]+\\.[0-9]+\\.[0-9]+\n"},
    };
    for (const auto& c : cases) {
        const CliResult result = runTolv(c.args, nowhere);
        EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
        EXPECT_THAT(result.out, testing::MatchesRegex(c.pattern)) << c.args[0];
        EXPECT_EQ(result.err, "");
    }
    const CliResult help = runTolv({"--help"}, nowhere);
    for (const char* command : {"jobs", "show", "tail", "runs", "checks", "check", "alerts", "producers"})
        EXPECT_THAT(help.out, HasSubstr("\n  " + std::string(command) + " ")) << command;
}

} // namespace
} // namespace tolv::test
