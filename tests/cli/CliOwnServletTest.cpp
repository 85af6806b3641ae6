// tolv against tolv-servlets of each test's own: jobs that run while tolv follows them, the runs
// of a name with steps, the producers, the checks and their exit statuses, the alerts, and the
// credentials against a servlet with users.
#include "CliServletFixture.h"
#include "RunProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Json = nlohmann::json;

// Tries `tolv show ID` until the servlet knows the job (at most 5 s).
bool known(const std::string& id, const std::map<std::string, std::string>& env) {
    // A job process started in the background reports to the servlet some time later, so tests
    // poll here before they ask about it. The result is returned, not asserted, so that the
    // caller's ASSERT_TRUE ends the test at its own line.
    for (int i = 0; i < 50; ++i) {
        if (runTolv({"show", id}, env).status == 0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The job sleeps 3 s between its two lines so that tail starts while it still runs, then exits
// with 4. Both the job's own process and the tail that followed it must give that status.
TEST(CliFollow, TailFollowsUntilTheJobEndsAndExitsWithItsStatus) {
    WorkDir dir;
    const ServletWithSettings own(dir);
    RunProcess job(dir, {"--job-id", "followed", "--heartbeat", "1", "--", "sh", "-c",
                         "echo first; sleep 3; echo second >&2; exit 4"},
                   own.env());
    ASSERT_TRUE(known("followed", own.env()));
    // Returns only when tail has seen the end of the job, so the wait below has little left to
    // wait for.
    const CliResult followed = runTolv({"tail", "-f", "followed"}, own.env());
    EXPECT_EQ(job.wait().status, 4);
    EXPECT_EQ(followed.status, 4) << followed.err;
    // With a heartbeat every second and a sleep of 3 s, at least one heartbeat falls into the run
    // and must be shown as kind/name.
    EXPECT_THAT(followed.out, HasSubstr("run/heartbeat"));
}

// The producers of a running job: the table for scripts and the servlet's own objects.
TEST(CliProducers, AreTheActiveOnesAsTheServletListsThem) {
    WorkDir dir;
    const ServletWithSettings own(dir);
    // The sleep only has to outlast the queries, since the listed producers are those of a running
    // job; SIGTERM ends it at the bottom of the test.
    RunProcess job(dir, {"--job-id", "busy", "--", "sleep", "30"}, own.env());
    ASSERT_TRUE(known("busy", own.env()));
    const CliResult table = runTolv({"producers"}, own.env());
    ASSERT_EQ(table.status, 0) << table.err;
    const auto rows = lines(table.out);
    // The header and at least two producers, one for each table checked below.
    ASSERT_GE(rows.size(), 3u) << table.out;
    EXPECT_EQ(fields(rows[0]), (std::vector<std::string>{"id", "table", "predicate", "lease left", "rows"}));
    std::set<std::string> tables;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto row = fields(rows[i]);
        ASSERT_EQ(row.size(), 5u) << rows[i];
        tables.insert(row[1]);
        // The time left is either seconds alone, such as "45 s", or minutes and seconds, such as
        // "1 min 30 s". The value depends on when the request comes, so only its form is checked.
        EXPECT_THAT(row[3], testing::MatchesRegex("[0-9]+ (s|min [0-9]+ s)")) << rows[i];
    }
    // A set, so several producers of one table count once; what matters is that both tables appear
    // and no other does.
    EXPECT_EQ(tables, (std::set<std::string>{"quibJobExOutStandardInfo", "quibJobExOutMessage"}));
    const Json cli = Json::parse(runTolv({"producers", "--json"}, own.env()).out);
    // Asks the servlet directly, without tolv, to have something to compare the JSON output with.
    httplib::Client client("127.0.0.1", own.servlet().port());
    const auto answer = client.Get("/api/v1/producers");
    ASSERT_TRUE(answer);
    const Json api = Json::parse(answer->body)["producers"];
    ASSERT_EQ(cli["producers"].size(), api.size());
    // Compared position by position, so the order must agree too. Only the id and the predicate
    // are compared, which do not change between the two requests as the time left does.
    for (std::size_t i = 0; i < api.size(); ++i) {
        EXPECT_EQ(cli["producers"][i]["id"], api[i]["id"]);
        EXPECT_EQ(cli["producers"][i]["predicate"], api[i]["predicate"]);
    }
    // The header and one producer.
    EXPECT_EQ(lines(runTolv({"producers", "--limit", "1"}, own.env()).out).size(), 2u);
    job.signal(SIGTERM);
    job.wait();
}

// The runs of a name are its jobs without their steps and tasks, as the servlet's checks count
// them: the steps' durations are no part of the median and p95. Written to a pipe, every line is
// a row of the table and the figures go to standard error; on a terminal they follow the table.
TEST(CliRuns, AreTheJobsOfANameWithoutTheirStepsAndFigures) {
    WorkDir dir;
    const ServletWithSettings own(dir);
    const auto env = own.env();
    // Two jobs and two steps of the first: ids that continue "w1" after a dot are its steps, at
    // any depth. They are stored under the same name, so a listing by name alone would give four
    // runs. The order of the calls makes w2 the newest.
    runTolvRun(dir, {"--job-id", "w1", "--name", "weekly", "--", "true"}, env);
    runTolvRun(dir, {"--job-id", "w1.0", "--name", "weekly", "--", "true"}, env);
    runTolvRun(dir, {"--job-id", "w1.1.0", "--name", "weekly", "--", "sh", "-c", "exit 5"}, env);
    runTolvRun(dir, {"--job-id", "w2", "--name", "weekly", "--", "sh", "-c", "exit 3"}, env);

    const CliResult piped = runTolv({"runs", "weekly"}, env);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const auto table = lines(piped.out);
    // The header, w2 and w1; a step counted as a run would make it four or five.
    ASSERT_EQ(table.size(), 3u) << piped.out;
    EXPECT_EQ(fields(table[0]), (std::vector<std::string>{"outcome", "job", "host", "started", "duration", "exit"}));
    const auto newest = fields(table[1]);
    ASSERT_EQ(newest.size(), 6u);
    EXPECT_EQ(newest[0], "failed");
    EXPECT_EQ(newest[1], "w2");
    EXPECT_EQ(newest[5], "3");
    EXPECT_EQ(fields(table[2])[1], "w1");
    // The regular expression must match the whole of standard error, so nothing else may be
    // written there. The durations vary with the machine and are matched only as numbers.
    EXPECT_THAT(piped.err, testing::MatchesRegex("2 finished runs: median [0-9]+ s, p95 [0-9]+ s\n"));

    // The terminal case: the same figures now stand in the output on a line after the table, and
    // standard error stays empty. The name is given here as host/name, which must find the same
    // runs.
    const CliResult terminal = runTolv({"runs", "localhost/weekly"}, env, 120);
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_THAT(terminal.out, HasSubstr("\n2 finished runs: median "));
    EXPECT_EQ(terminal.err, "");

    const Json summary = Json::parse(runTolv({"runs", "weekly", "--json"}, env).out);
    ASSERT_EQ(summary["runs"].size(), 2u);
    EXPECT_EQ(summary["runs"][0]["jobId"], "w2");
    // Only the name was given; the host comes from the runs that were found.
    EXPECT_EQ(summary["host"], "localhost");
    EXPECT_TRUE(summary["p95Duration"].is_number());
    const Json shown = Json::parse(runTolv({"show", "w1", "--json"}, env).out);
    // The steps left out of the runs are not lost: they appear under their job, ordered by id.
    std::vector<std::string> steps;
    for (const Json& step : shown["steps"])
        steps.push_back(step["jobId"]);
    EXPECT_EQ(steps, (std::vector<std::string>{"w1.0", "w1.1.0"})) << "the steps are the job's";
    // Status 1 both for a name without runs and, below, for a known name looked for on a host that
    // has none.
    EXPECT_EQ(runTolv({"runs", "never"}, env).status, 1);
    EXPECT_EQ(runTolv({"runs", "--host", "elsewhere", "weekly"}, env).status, 1);
}

// A servlet with checks, and runs that put each check in a state of its own; `tolv check` exits
// by the state and prints the plugin line that monitoring systems read.
TEST(CliChecks, EachStateHasItsExitStatusAndPluginLine) {
    WorkDir dir;
    // "late-one" has no run and is due 2 s + 1 s = 3 s after the start. "slow" is overdue once its
    // run passes 1 s. "fresh" has no schedule and no run, so it stays new. The pattern "*" covers
    // the other names: good, bad, runner and gone.
    dir.write("checks.toml",
              "[[check]]\nname = \"late-one\"\nevery = \"2s\"\ngrace = \"1s\"\n"
              "[[check]]\nname = \"slow\"\nmax_runtime = \"1s\"\n"
              "[[check]]\nname = \"fresh\"\n"
              "[[check]]\nname = \"*\"\n");
    const ServletWithSettings own(dir, {"--checks", dir.file("checks.toml")});
    ASSERT_TRUE(own.servlet().started());
    const std::map<std::string, std::string> env = own.env();
    runTolvRun(dir, {"--name", "good", "--", "true"}, env);
    runTolvRun(dir, {"--name", "bad", "--", "sh", "-c", "exit 3"}, env);
    // The runs in the background sleep for 30 s, which must be longer than the polling and the
    // checks after it: were they to end earlier, "runner" and "slow" would leave the states
    // expected below.
    RunProcess running(dir, {"--name", "runner", "--", "sleep", "30"}, env);
    RunProcess slow(dir, {"--name", "slow", "--", "sleep", "30"}, env);
    RunProcess gone(dir, {"--name", "gone", "--heartbeat", "1", "--", "sleep", "30"}, env);
    // Gives "gone" time to register and report before it is killed; a job the servlet never heard
    // of could not become lost.
    std::this_thread::sleep_for(1500ms);
    // SIGKILL cannot be caught, so no end row is sent and the servlet learns of the death only
    // when the lease runs out. SIGTERM would let the monitor report an end.
    gone.signal(SIGKILL);
    gone.wait();

    // The exit statuses are those monitoring plugins use: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
    // The first four pairs of states show that running counts as OK, and that late and overdue
    // only warn.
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
    // Polls for about 10 s plus the time of the commands, and stops as soon as everything has
    // settled.
    for (int round = 0; round < 100; ++round) {
        // All states must hold in the same round, so nothing is carried over from the one before.
        seen.clear();
        const CliResult checks = runTolv({"checks"}, env);
        for (const std::string& line : lines(checks.out)) {
            const auto row = fields(line);
            // Column 0 is the state and column 1 the name. The header passes this test as well,
            // but its entry matches no case.
            if (row.size() >= 2)
                seen[row[1]] = row[0];
        }
        bool settled = true;
        for (const auto& c : cases)
            settled = settled && seen[c.name] == c.state;
        // If the states never settle, the loop just ends and the expectations below name each case
        // that is wrong.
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
        // rfind with position 0 tests for a prefix; what follows in the line, such as an age,
        // changes from run to run.
        EXPECT_EQ(nagios.out.rfind(c.line, 0), 0u) << nagios.out;
    }
    const CliResult upLine = runTolv({"check", "--nagios", "good"}, env);
    // After the bar comes the performance data of the plugin format, for example "last success 4 s
    // ago | duration=0s".
    EXPECT_THAT(upLine.out, testing::ContainsRegex("last success (just now|[0-9]+ s ago) \\| duration=[0-9]+s"));
    const CliResult unknown = runTolv({"check", "--nagios", "nothing-of-that-name"}, env);
    // For a name without a check the plugin form must report UNKNOWN, 3, as status 1 would read as
    // a warning; the plain form uses 1 for not found.
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out.rfind("TOLV UNKNOWN - no check nothing-of-that-name", 0), 0u) << unknown.out;
    EXPECT_EQ(runTolv({"check", "nothing-of-that-name"}, env).status, 1);
    // "gone" is lost, not failed, so the filter must leave "bad" alone in the list.
    const CliResult failedOnly = runTolv({"checks", "--state", "failed", "--json"}, env);
    const Json answer = Json::parse(failedOnly.out);
    ASSERT_EQ(answer["checks"].size(), 1u);
    EXPECT_EQ(answer["checks"][0]["name"], "bad");
    // Both are signalled before either is waited for, so they end side by side.
    running.signal(SIGTERM);
    slow.signal(SIGTERM);
    running.wait();
    slow.wait();
}

// A failed run alerts a channel whose receiver is not there: tolv alerts lists the alert with its
// delivery still to be made, also with --undelivered, and the JSON has the servlet's objects.
TEST(CliAlerts, ListTheAlertsAndTheirDeliveries) {
    WorkDir dir;
    // Nothing is expected to listen on port 1 of the loopback address, so each attempt fails at
    // once and the delivery stays pending for as long as the test looks.
    dir.write("checks.toml", "[[channel]]\nname = \"ops\"\nwebhook = \"http://127.0.0.1:1/hook\"\n"
                             "secret = \"hush-hush\"\n"
                             "[[check]]\nname = \"nightly\"\nchannels = [\"ops\"]\n");
    const ServletWithSettings own(dir, {"--checks", dir.file("checks.toml")});
    ASSERT_TRUE(own.servlet().started());
    const std::map<std::string, std::string> env = own.env();
    runTolvRun(dir, {"--name", "nightly", "--", "sh", "-c", "exit 3"}, env);
    CliResult alerts;
    // The alert is made by the servlet some time after the failed run is stored. More than one
    // line means that a row has joined the header.
    for (int i = 0; i < 100; ++i) {
        alerts = runTolv({"alerts"}, env);
        if (lines(alerts.out).size() > 1)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(alerts.status, 0) << alerts.err;
    const auto table = lines(alerts.out);
    // One failed run gives exactly one alert.
    ASSERT_EQ(table.size(), 2u) << alerts.out;
    EXPECT_EQ(fields(table[0]), (std::vector<std::string>{"time", "check", "state", "reason",
                                                          "channel", "delivery"}));
    const auto row = fields(table[1]);
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[1], "localhost/nightly");
    EXPECT_EQ(row[2], "failed");
    EXPECT_EQ(row[4], "ops");
    // The number of the attempt grows while the test runs, so only the start of the text is fixed.
    EXPECT_THAT(row[5], testing::StartsWith("pending: attempt "));
    // The same row again: a delivery still pending counts as undelivered.
    EXPECT_EQ(lines(runTolv({"alerts", "--undelivered"}, env).out).size(), 2u);
    const Json answer = Json::parse(runTolv({"alerts", "--json"}, env).out);
    ASSERT_EQ(answer["alerts"].size(), 1u);
    EXPECT_EQ(answer["alerts"][0]["deliveries"][0]["channel"], "ops");
    // The channel's secret from checks.toml must not show in the table.
    EXPECT_EQ(alerts.out.find("hush-hush"), std::string::npos);
}

// Each case runs `tolv producers` against a servlet with one user and varies only where the
// credentials come from: TOLV_PASSWORD, .netrc or the URL. Status 0 is a login, 3 credentials
// refused or absent, and 2 a password given on the command line.
TEST(CliCredentials, ComeFromTheEnvironmentOrNetrcAndAreRefusedWhenWrong) {
    WorkDir dir;
    dir.write("password", "s3cret\n");
    // The servlet program itself makes the users file: it reads the password from standard input
    // and prints the entry, and the shell does the redirecting.
    const std::string hash = std::string(TOLV_SERVLET_PATH) + " --hash-password alice < " +
                             dir.file("password") + " > " + dir.file("users");
    ASSERT_EQ(std::system(hash.c_str()), 0);
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--users", dir.file("users")});
    ASSERT_TRUE(servlet.started());
    const std::string address = "127.0.0.1:" + std::to_string(servlet.port());
    const std::string url = "http://" + address;
    // Found only by the cases whose HOME is this directory; those with HOME at /nonexistent must
    // do without it.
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
        // Cases that bring their own address, by option or by variable, must not get a second one.
        // The test for empty args comes first because args[0] is read after it.
        if (!c.env.count("TOLV_SERVLET") && (c.args.empty() || c.args[0] != "--servlet"))
            args.insert(args.end(), {"--servlet", url});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto env = c.env;
        env["HEAD_PATH"] = "";
        env["TOLV_SITE_DIR"] = dir.path();
        // emplace, unlike the assignments above, leaves a value the case has set, so only the
        // cases without one get the empty value.
        env.emplace("TOLV_PASSWORD", "");
        env.emplace("TOLV_SERVLET", "");
        const CliResult result = runTolv(args, env);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(result.status, c.status) << result.err;
        // The whole of standard error is compared, so each message must name the right source of
        // the password and show the URL without user or password.
        if (c.status != 0) {
            EXPECT_EQ(result.err, c.says);
        }
        // Checked for the successful cases too, and most telling where the URL itself carries the
        // password.
        EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << "no password in messages";
    }
}

} // namespace
} // namespace tolv::test
