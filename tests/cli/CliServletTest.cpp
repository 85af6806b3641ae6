// tolv against a real tolv-servlet holding tolv-run jobs of each outcome: its tables for a
// terminal and for scripts, its JSON, tail -f, credentials and the exit status of each failure.
#include "CliProcess.h"
#include "FixtureServer.h" // PropsDir
#include "RunProcess.h"
#include "ServletProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::json;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        out.push_back(field);
    return out;
}

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// One servlet for the suite, with three jobs: "good" ended 0, "bad" ended 3, "gone" lost (its
// tolv-run killed, its producers expired after three heartbeats of a second).
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new WorkDir;
        servlet = new ServletProcess({"--db", dir->file("servlet.db")});
        props = new PropsDir;
        props->writeProducerProps(servlet->url());
        props->writeConverterProps();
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
        delete props;
        delete servlet;
        delete dir;
    }

    // The suite's servlet, from its settings file alone: no TOLV_SERVLET, no site directory.
    static std::map<std::string, std::string> environment() {
        return {{"HEAD_PATH", props->path()}, {"TOLV_SERVLET", ""}, {"TOLV_SITE_DIR", dir->path()}};
    }
    static void run(const std::vector<std::string>& args) {
        runTolvRun(*dir, args, environment());
    }
    static bool lost(const std::string& id) {
        const CliResult jobs = runTolv({"jobs", "--state", "lost", "--json"}, environment());
        return jobs.out.find("\"" + id + "\"") != std::string::npos;
    }

    static WorkDir* dir;
    static ServletProcess* servlet;
    static PropsDir* props;
};

WorkDir* CliTest::dir = nullptr;
ServletProcess* CliTest::servlet = nullptr;
PropsDir* CliTest::props = nullptr;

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
    const Json cli = Json::parse(result.out);
    httplib::Client client("127.0.0.1", servlet->port());
    const auto answer = client.Get("/api/v1/jobs?q=nightly");
    ASSERT_TRUE(answer);
    const Json api = Json::parse(answer->body);
    EXPECT_EQ(cli["jobs"], api["jobs"]);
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
}

TEST_F(CliTest, TailFollowsUntilTheJobEndsAndExitsWithItsStatus) {
    RunProcess job(*dir, {"--job-id", "followed", "--heartbeat", "1", "--", "sh", "-c",
                          "echo first; sleep 3; echo second >&2; exit 4"},
                   environment());
    CliResult started;
    for (int i = 0; i < 50; ++i) {
        started = runTolv({"show", "followed"}, environment());
        if (started.status == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    const CliResult followed = runTolv({"tail", "-f", "followed"}, environment());
    EXPECT_EQ(job.wait().status, 4);
    EXPECT_EQ(followed.status, 4) << followed.err;
    EXPECT_THAT(followed.out, HasSubstr("run/heartbeat"));
    const CliResult lost = runTolv({"tail", "-f", "gone"}, environment());
    EXPECT_EQ(lost.status, 1) << "a lost job";
}

TEST_F(CliTest, RunsOfANameHaveTheirOutcomes) {
    const CliResult runs = runTolv({"runs", "nightly"}, environment(), 120);
    ASSERT_EQ(runs.status, 0) << runs.err;
    EXPECT_THAT(runs.out, HasSubstr("2 finished runs: median"));
    const CliResult json = runTolv({"runs", "nightly", "--json"}, environment());
    const Json summary = Json::parse(json.out);
    EXPECT_EQ(summary["runs"].size(), 2u);
    EXPECT_TRUE(summary["p95Duration"].is_number());
    EXPECT_EQ(runTolv({"runs", "never"}, environment()).status, 1);
}

TEST_F(CliTest, OnATerminalTablesFitItsWidthAndAreColouredUnlessNoColor) {
    for (unsigned columns : {40u, 200u}) {
        const CliResult result = runTolv({"jobs"}, environment(), columns);
        ASSERT_EQ(result.status, 0) << result.err;
        const auto table = lines(result.out);
        ASSERT_EQ(table.size(), 4u) << result.out;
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

// A servlet with checks, and runs that put each check in a state of its own; `tolv check` exits
// by the state and prints the plugin line that monitoring systems read.
TEST(CliChecks, EachStateHasItsExitStatusAndPluginLine) {
    WorkDir dir;
    dir.write("checks.toml",
              "[[check]]\nname = \"late-one\"\nevery = \"2s\"\ngrace = \"1s\"\n"
              "[[check]]\nname = \"slow\"\nmax_runtime = \"1s\"\n"
              "[[check]]\nname = \"fresh\"\n"
              "[[check]]\nname = \"*\"\n");
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--checks", dir.file("checks.toml")});
    ASSERT_TRUE(servlet.started());
    PropsDir props;
    props.writeProducerProps(servlet.url());
    props.writeConverterProps();
    const std::map<std::string, std::string> env = {{"HEAD_PATH", props.path()}};
    runTolvRun(dir, {"--name", "good", "--", "true"}, env);
    runTolvRun(dir, {"--name", "bad", "--", "sh", "-c", "exit 3"}, env);
    RunProcess running(dir, {"--name", "runner", "--", "sleep", "30"}, env);
    RunProcess slow(dir, {"--name", "slow", "--", "sleep", "30"}, env);
    RunProcess gone(dir, {"--name", "gone", "--heartbeat", "1", "--", "sleep", "30"}, env);
    std::this_thread::sleep_for(1500ms);
    gone.signal(SIGKILL);
    gone.wait();

    const struct {
        const char* name;
        const char* state;
        int status;
        const char* line; // the start of the plugin line
    } cases[] = {
        {"good", "up", 0, "TOLV OK - good up, last success "},
        {"runner", "running", 0, "TOLV OK - runner running"},
        {"late-one", "late", 1, "TOLV WARNING - late-one late"},
        {"slow", "overdue", 1, "TOLV WARNING - slow overdue"},
        {"bad", "failed", 2, "TOLV CRITICAL - bad failed"},
        {"gone", "lost", 2, "TOLV CRITICAL - gone lost"},
        {"fresh", "new", 3, "TOLV UNKNOWN - fresh new"},
    };
    // The states settle within a few seconds: the lease of "gone" ends after three heartbeats,
    // "late-one" is late 3 s after the servlet started.
    std::map<std::string, std::string> seen;
    for (int round = 0; round < 100; ++round) {
        seen.clear();
        const CliResult checks = runTolv({"checks"}, env);
        for (const std::string& line : lines(checks.out)) {
            const auto row = fields(line);
            if (row.size() >= 2)
                seen[row[1]] = row[0];
        }
        bool settled = true;
        for (const auto& c : cases)
            settled = settled && seen[c.name] == c.state;
        if (settled)
            break;
        std::this_thread::sleep_for(100ms);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen[c.name], c.state);
        const CliResult plain = runTolv({"check", c.name}, env);
        EXPECT_EQ(plain.status, c.status) << plain.err;
        EXPECT_THAT(plain.out, HasSubstr("state: " + std::string(c.state)));
        const CliResult nagios = runTolv({"check", "--nagios", c.name}, env);
        EXPECT_EQ(nagios.status, c.status);
        ASSERT_EQ(lines(nagios.out).size(), 1u) << nagios.out;
        EXPECT_EQ(nagios.out.rfind(c.line, 0), 0u) << nagios.out;
    }
    const CliResult upLine = runTolv({"check", "--nagios", "good"}, env);
    EXPECT_THAT(upLine.out, testing::ContainsRegex("last success (just now|[0-9]+ s ago) \\| duration=[0-9]+s"));
    const CliResult unknown = runTolv({"check", "--nagios", "nothing-of-that-name"}, env);
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out.rfind("TOLV UNKNOWN - no check nothing-of-that-name", 0), 0u) << unknown.out;
    EXPECT_EQ(runTolv({"check", "nothing-of-that-name"}, env).status, 1);
    const CliResult failedOnly = runTolv({"checks", "--state", "failed", "--json"}, env);
    const Json answer = Json::parse(failedOnly.out);
    ASSERT_EQ(answer["checks"].size(), 1u);
    EXPECT_EQ(answer["checks"][0]["name"], "bad");
    running.signal(SIGTERM);
    slow.signal(SIGTERM);
    running.wait();
    slow.wait();
}

// A failed run alerts a channel whose receiver is not there: tolv alerts lists the alert with its
// delivery still to be made, also with --undelivered, and the JSON has the servlet's objects.
TEST(CliAlerts, ListTheAlertsAndTheirDeliveries) {
    WorkDir dir;
    dir.write("checks.toml", "[[channel]]\nname = \"ops\"\nwebhook = \"http://127.0.0.1:1/hook\"\n"
                             "secret = \"hush-hush\"\n"
                             "[[check]]\nname = \"nightly\"\nchannels = [\"ops\"]\n");
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--checks", dir.file("checks.toml")});
    ASSERT_TRUE(servlet.started());
    PropsDir props;
    props.writeProducerProps(servlet.url());
    props.writeConverterProps();
    const std::map<std::string, std::string> env = {{"HEAD_PATH", props.path()}};
    runTolvRun(dir, {"--name", "nightly", "--", "sh", "-c", "exit 3"}, env);
    CliResult alerts;
    for (int i = 0; i < 100; ++i) {
        alerts = runTolv({"alerts"}, env);
        if (lines(alerts.out).size() > 1)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(alerts.status, 0) << alerts.err;
    const auto table = lines(alerts.out);
    ASSERT_EQ(table.size(), 2u) << alerts.out;
    EXPECT_EQ(fields(table[0]), (std::vector<std::string>{"time", "check", "state", "reason",
                                                          "channel", "delivery"}));
    const auto row = fields(table[1]);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[1], "localhost/nightly");
    EXPECT_EQ(row[2], "failed");
    EXPECT_EQ(row[4], "ops");
    EXPECT_THAT(row[5], testing::StartsWith("pending: attempt "));
    EXPECT_EQ(lines(runTolv({"alerts", "--undelivered"}, env).out).size(), 2u);
    const Json answer = Json::parse(runTolv({"alerts", "--json"}, env).out);
    ASSERT_EQ(answer["alerts"].size(), 1u);
    EXPECT_EQ(answer["alerts"][0]["deliveries"][0]["channel"], "ops");
    EXPECT_EQ(alerts.out.find("hush-hush"), std::string::npos);
}

TEST(CliCredentials, ComeFromTheEnvironmentOrNetrcAndAreRefusedWhenWrong) {
    WorkDir dir;
    dir.write("password", "s3cret\n");
    const std::string hash = std::string(TOLV_SERVLET_PATH) + " --hash-password alice < " +
                             dir.file("password") + " > " + dir.file("users");
    ASSERT_EQ(std::system(hash.c_str()), 0);
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--users", dir.file("users")});
    ASSERT_TRUE(servlet.started());
    const std::string address = "127.0.0.1:" + std::to_string(servlet.port());
    const std::string url = "http://" + address;
    dir.write(".netrc", "machine 127.0.0.1 login alice password s3cret\n");
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string says; // the line on standard error, when it fails
    } cases[] = {
        {{"--user", "alice"}, {{"TOLV_PASSWORD", "s3cret"}, {"HOME", "/nonexistent"}}, 0, ""},
        {{"--user", "alice"}, {{"TOLV_PASSWORD", "wrong"}, {"HOME", "/nonexistent"}}, 3,
         "tolv: " + url + " refused the credentials of user alice (password from TOLV_PASSWORD)\n"},
        {{"--user", "alice"}, {{"HOME", dir.path()}}, 0, ""},
        {{}, {{"HOME", dir.path()}}, 0, ""},
        {{}, {{"HOME", "/nonexistent"}}, 3,
         "tolv: " + url + " asks for credentials: log in with --user NAME (the password from "
                          "TOLV_PASSWORD or ~/.netrc)\n"},
        {{"--servlet", "http://alice:s3cret@" + address}, {{"HOME", "/nonexistent"}}, 2,
         "tolv: --servlet takes no password (other users see a command line): give --user NAME, "
         "and the password in TOLV_PASSWORD or ~/.netrc\n"},
        {{}, {{"TOLV_SERVLET", "http://alice:s3cret@" + address}, {"HOME", "/nonexistent"}}, 0, ""},
        {{}, {{"TOLV_SERVLET", "http://alice:wrong@" + address}, {"HOME", "/nonexistent"}}, 3,
         "tolv: " + url + " refused the credentials of user alice (password from the URL of TOLV_SERVLET)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"producers"};
        if (!c.env.count("TOLV_SERVLET") && (c.args.empty() || c.args[0] != "--servlet"))
            args.insert(args.end(), {"--servlet", url});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto env = c.env;
        env["HEAD_PATH"] = "";
        env["TOLV_SITE_DIR"] = dir.path();
        env.emplace("TOLV_PASSWORD", "");
        env.emplace("TOLV_SERVLET", "");
        const CliResult result = runTolv(args, env);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status != 0) {
            EXPECT_EQ(result.err, c.says);
        }
        EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << "no password in messages";
    }
}

} // namespace
} // namespace tolv::test
