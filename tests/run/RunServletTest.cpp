// tolv-run against a real tolv-servlet: the rows it leaves, byte for byte, and the producers a
// wrapper killed with SIGKILL leaves behind for the servlet to expire.
#include "FixtureServer.h"
#include "RunProcess.h"
#include "ServletProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::StartsWith;
using Stored = std::vector<std::vector<std::optional<std::string>>>;
using Row = Stored::value_type;

// Each string becomes an optional that holds a value, so a row built here equals a stored one only
// if no column of that one is NULL.
Row texts(const std::vector<std::string>& values) { return Row(values.begin(), values.end()); }

// gtest builds a new fixture object for each test, so each test has its own servlet, database and
// settings and can count rows without regard to the others.
class RunServletTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test waits for rows from
        // a servlet that did not start.
        ASSERT_TRUE(servlet.started());
        props.writeProducerProps(servlet.url());
        props.writeConverterProps();
    }

    long long producersLeft() {
        // Read from the database file, not asked of the servlet, so it also works while the
        // servlet is stopped. count(*) gives one row with one column, which the two indexes and
        // the dereference rely on.
        return std::stoll(*queryDatabase(db, "SELECT count(*) FROM tolv_producer")[0][0]);
    }

    // The order of these members matters: db is built from dir and servlet from db. They are
    // destroyed in reverse, so the servlet object goes before the directory that holds its
    // database.
    WorkDir dir;
    std::string db = dir.path() + "/servlet.db";
    ServletProcess servlet{{"--db", db}};
    PropsDir props;
};

TEST_F(RunServletTest, ARunLeavesItsRowsWithTheExactValues) {
    // Only the first word is expected in the rows, "o'host". The single quotes here, in the name,
    // the database host, the command and standard error would end an SQL string literal early if
    // they were not escaped.
    dir.write("HOSTNAME", "o'host other words\n");
    const std::string script = "printf 'a\\nb\\nc\\n'; echo \"\xc3\xa9'err\" >&2; sleep 3.3; exit 2";
    // The byte ff cannot occur in valid UTF-8. The command row below must hold it unchanged.
    const std::string odd = "it's \xc3\xbcn\xc3\xaf \xff";
    const std::string before = std::to_string(time(nullptr));
    const RunResult result = runTolvRun(dir, {"--heartbeat", "1", "--tail", "2", "--name", "night's", "--", "sh",
                                              "-c", script, "sh", odd},
                                        {{"HEAD_PATH", props.path()},
                                         {"QUIB_HOSTNAME_FILE", dir.file("HOSTNAME")},
                                         {"QUIB_DATABASE_HOST", "db'h"},
                                         {"SLURM_JOB_ID", "77"},
                                         {"SLURM_ARRAY_TASK_ID", "3"}});
    const std::string after = std::to_string(time(nullptr));
    ASSERT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "a\nb\nc\n");
    EXPECT_EQ(result.err, "\xc3\xa9'err\n");

    const Stored info = queryDatabase(db, "SELECT * FROM quibJobExOutStandardInfo ORDER BY rowid");
    // One row from the start and one from the end; the end does not overwrite the start row.
    ASSERT_EQ(info.size(), 2u);
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    // The job id joins the two SLURM variables: 77 and 3 give "77_3".
    const Row identity = texts({"db'h", "night's", "77_3", "o'host"});
    EXPECT_EQ(Row(info[0].begin(), info[0].begin() + 4), identity);
    EXPECT_EQ(Row(info[1].begin(), info[1].begin() + 4), identity);
    ASSERT_TRUE(info[0][4].has_value());
    // The command was given as plain "sh", yet this column must hold an absolute path, and one
    // that can be executed.
    EXPECT_THAT(*info[0][4], StartsWith("/"));
    EXPECT_EQ(access(info[0][4]->c_str(), X_OK), 0);
    EXPECT_EQ(info[0][5], std::string(user->pw_name));
    EXPECT_EQ(Row(info[0].begin() + 4, info[0].begin() + 7), Row(info[1].begin() + 4, info[1].begin() + 7));
    // Compared as strings, which orders the times rightly because both are decimal seconds with
    // the same number of digits.
    EXPECT_GE(*info[0][6], before);
    // Row(3) is three empty optionals: what is known only at the end must be NULL in the start
    // row.
    EXPECT_EQ(Row(info[0].begin() + 7, info[0].begin() + 10), Row(3));
    EXPECT_EQ(Row(info[1].begin() + 8, info[1].begin() + 10), texts({"exited", "2"}));
    EXPECT_EQ(info[1][7], info[1][10]);
    EXPECT_LE(*info[1][7], after);
    // Both times are whole seconds, so a run of 3.3 s shows as 3 or more: from 100.0 to 103.3
    // gives 3, from 100.9 to 104.2 gives 4.
    EXPECT_GE(std::stoll(*info[1][7]) - std::stoll(*info[0][6]), 3);

    const Stored messages = queryDatabase(
        db, "SELECT quibDatabaseHost, quibDatabaseName, quibJobId, kind, name, value FROM quibJobExOutMessage "
            "ORDER BY rowid");
    const auto message = [&](const char* kind, const char* name, const std::string& value) {
        return texts({"db'h", "night's", "77_3", kind, name, value});
    };
    // After the heartbeats: what the command used (its values vary), then the tails.
    ASSERT_EQ(messages.size(), 11u);
    // The 11 messages are the command at 0, heartbeats at 1 to 3, use at 4 to 7 and tails at 8 to
    // 10. The use is cut out and checked by name only, so that the rest can be compared exactly.
    Stored used(messages.begin() + 4, messages.begin() + 8);
    Stored rest(messages.begin(), messages.begin() + 4);
    rest.insert(rest.end(), messages.begin() + 8, messages.end());
    std::vector<std::string> usedNames;
    for (const Row& row : used) {
        usedNames.push_back(row[3].value_or("") + "/" + row[4].value_or(""));
    }
    EXPECT_THAT(usedNames, ElementsAre("run/maxrss", "run/cpuUser", "run/cpuSystem", "run/wall"));
    // A tail message is named by its line number in the whole stream, so the last two of a, b, c
    // are "2" and "3", not "1" and "2".
    EXPECT_EQ(rest, (Stored{message("run", "command", "sh -c " + script + " sh " + odd),
                                message("run", "heartbeat", "1"), message("run", "heartbeat", "2"),
                                message("run", "heartbeat", "3"), message("stdout", "2", "b"),
                                message("stdout", "3", "c"), message("stderr", "1", "\xc3\xa9'err")}));
    EXPECT_EQ(producersLeft(), 0) << "both producers withdrawn";
}

TEST_F(RunServletTest, EachWayACommandEndsIsStored) {
    dir.write("plain", "not a program\n");
    // The mode is set outright so that the file has no execute bit whatever the umask: the case
    // needs a file that is found but cannot be run.
    chmod(dir.file("plain").c_str(), 0644);
    struct Case {
        const char* jobId;
        std::vector<std::string> command;
        int status;
        Row end;
    };
    // The exit status follows the shell's convention: 127 for a command not found, 126 for one
    // that cannot be executed, 128 plus the number for a signal. The stored code of a killed
    // command is the bare signal number, so 143 goes with "15".
    const Case cases[] = {
        {"exit-0", {"sh", "-c", "exit 0"}, 0, texts({"exited", "0"})},
        {"exit-3", {"sh", "-c", "exit 3"}, 3, texts({"exited", "3"})},
        {"killed", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, texts({"killed", "15"})},
        {"not-found", {"no-such-command-h10"}, 127, texts({"not-started", "127"})},
        {"not-executable", {dir.file("plain")}, 126, texts({"not-started", "126"})},
    };
    // All cases share one servlet and database; the job id keeps their rows apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobId);
        std::vector<std::string> args = {"--job-id", c.jobId, "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult result = runTolvRun(dir, args, {{"HEAD_PATH", props.path()}});
        EXPECT_EQ(result.status, c.status);
        // Only statuses above 128 stand for a signal: 143 - 128 = 15, while 126 and 127 must come
        // from a normal exit and expect 0.
        EXPECT_EQ(result.signal, c.status > 128 ? c.status - 128 : 0) << "ended by the same signal";
        // The start row has no endTime, so this condition leaves the end row alone, and a second
        // end row would fail the comparison.
        EXPECT_EQ(queryDatabase(db, std::string("SELECT tStat, retCode FROM quibJobExOutStandardInfo WHERE quibJobId = '") +
                                        c.jobId + "' AND endTime IS NOT NULL"),
                  Stored{c.end});
    }
    EXPECT_EQ(producersLeft(), 0);
}

// One "run" message of the job: its value, or nothing.
std::optional<std::string> runNote(const std::string& db, const std::string& name) {
    // The query names no job, so it suits only a database with a single job. The name goes into
    // the SQL as it is and must hold no quote. Of several messages the first to arrive counts.
    const Stored found = queryDatabase(
        db, "SELECT value FROM quibJobExOutMessage WHERE kind = 'run' AND name = '" + name + "' ORDER BY rowid");
    return found.empty() ? std::nullopt : found.front()[0];
}

// The state the servlet's job view gives the job.
std::string viewedState(int port, const std::string& path) {
    const std::string answer =
        rawExchange(port, "GET /api/v1/jobs/" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
    const std::size_t at = answer.find("\"state\":\"");
    // 9 is the length of "state":" with its quotes and colon, so the result runs from there to the
    // next quote. Without a match the whole answer is returned, and a failed comparison then
    // prints it.
    return at == std::string::npos ? answer : answer.substr(at + 9, answer.find('"', at + 9) - at - 9);
}

// The heartbeats stored, in arrival order, as numbers.
std::vector<long> heartbeats(const std::string& db) {
    std::vector<long> beats;
    for (const Row& row : queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE name = 'heartbeat' ORDER BY rowid")) {
        // A NULL becomes 0, a number no heartbeat has, so the callers' checks of the sequence
        // would show it.
        beats.push_back(std::stol(row[0].value_or("0")));
    }
    return beats;
}

// The servlet stopped for longer than three heartbeats and started again on the same port and
// database: it has expired both producers, tolv-run registers again and sends what waited.
TEST(RunServletOutageTest, AfterAnOutageTheJobEndsFinishedWithEveryQueuedRow) {
    WorkDir dir;
    const std::string db = dir.path() + "/servlet.db";
    // The port is chosen beforehand because the settings are written once, and the URL in them
    // must still hold for the second servlet.
    const std::string listen = "127.0.0.1:" + std::to_string(unusedPort());
    auto servlet = std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db, "--listen", listen});
    ASSERT_TRUE(servlet->started());
    const int port = servlet->port();
    PropsDir props;
    props.writeProducerProps(servlet->url());
    props.writeConverterProps();
    // The 8 s must outlast the wait for the first heartbeat and the 4.5 s outage, so that the
    // command is still running when the servlet returns and "two" is written after it.
    RunProcess process(dir, {"--heartbeat", "1", "--job-id", "outage", "--", "sh", "-c", "echo one; sleep 8; echo two"},
                       {{"HEAD_PATH", props.path()}});
    const auto beaten = [&] { return !heartbeats(db).empty(); };
    for (auto deadline = Clock::now() + 10s; !beaten() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(beaten());
    // The old servlet must have ended before the new one is made: make_unique starts the new one
    // before the assignment destroys the old object, and both use the same port and database.
    EXPECT_EQ(servlet->stop(SIGTERM), 0);
    const auto stopped = Clock::now();
    std::this_thread::sleep_for(4500ms); // three heartbeats and more
    servlet = std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db, "--listen", listen});
    ASSERT_TRUE(servlet->started());
    ASSERT_EQ(servlet->port(), port);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "one\ntwo\n");
    // The first failure is reported when it happens; the closing count of lost rows must be
    // absent, since the queue was delivered in the end.
    EXPECT_THAT(result.err, testing::HasSubstr("tolv-run: a row could not be published: "));
    EXPECT_THAT(result.err, testing::Not(testing::HasSubstr("rows could not be published"))) << "none was lost";

    const std::vector<long> beats = heartbeats(db);
    ASSERT_GE(beats.size(), 6u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i], static_cast<long>(i + 1)) << "every heartbeat, in order, none twice";
    }
    const auto gap = runNote(db, "gap");
    // The gap is in seconds. The servlet was away for 4.5 s, so at least 3; the upper bound is the
    // time since the stop, with one second added for the fraction the cast cuts off.
    ASSERT_TRUE(gap.has_value());
    EXPECT_GE(std::stol(*gap), 3);
    EXPECT_LE(std::stol(*gap), std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stopped).count() + 1);
    EXPECT_EQ(queryDatabase(db, "SELECT tStat, retCode FROM quibJobExOutStandardInfo WHERE endTime IS NOT NULL"),
              (Stored{texts({"exited", "0"})}));
    EXPECT_EQ(queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE kind = 'stdout' ORDER BY rowid"),
              (Stored{texts({"one"}), texts({"two"})}));
    // With no database host and no --name given, the job is found under "localhost" and the
    // command's name, "sh".
    EXPECT_EQ(viewedState(port, "localhost/sh/outage"), "finished");
}

// The values of the "run" messages of that name, in arrival order, as numbers.
std::vector<long> runNotes(const std::string& db, const std::string& name) {
    std::vector<long> values;
    for (const Row& row : queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE kind = 'run' AND name = '" +
                                                name + "' ORDER BY rowid")) {
        // A NULL becomes -1, which fails the callers' lower bounds.
        values.push_back(std::stol(row[0].value_or("-1")));
    }
    return values;
}

// tolv-run and its command stopped with SIGSTOP for longer than the producers' lease, then
// continued: it notices the overrun wait and the SIGCONT, notes the stop once, registers again,
// and the job is not lost at the end.
TEST_F(RunServletTest, ASuspendedRunIsNotedAndCarriesOn) {
    // The command sleeps 3 s and is then stopped for 5 s with tolv-run, so its sleep is due when
    // both continue.
    RunProcess process(dir, {"--heartbeat", "1", "--job-id", "stopped", "--", "sleep", "3"},
                       {{"HEAD_PATH", props.path()}});
    const auto beaten = [&] { return !heartbeats(db).empty(); };
    for (auto deadline = Clock::now() + 10s; !beaten() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(beaten());
    // Stopped in its wait for the next heartbeat, not in the request of the first one: a stop
    // inside a request looks like a slow answer and is noted as a gap only.
    std::this_thread::sleep_for(400ms);
    // The negative pid signals the whole process group, so tolv-run and its command stop together.
    kill(-process.pid(), SIGSTOP);
    // The lease is three heartbeats, 3 s, so 5 s leaves the servlet time to notice and expire the
    // producers.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(viewedState(servlet.port(), "localhost/sleep/stopped"), "lost") << "the servlet expired it";
    kill(-process.pid(), SIGCONT);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 0);

    const std::vector<long> suspended = runNotes(db, "suspended");
    ASSERT_EQ(suspended.size(), 1u) << "the overrun look and the SIGCONT tell one stop";
    // Bounds around the 5 s stop: a second less for whole-second rounding, two more for a late
    // wake-up.
    EXPECT_GE(suspended[0], 4);
    EXPECT_LE(suspended[0], 7);
    const auto gap = runNote(db, "gap");
    ASSERT_TRUE(gap.has_value());
    EXPECT_GE(std::stol(*gap), 4);
    EXPECT_EQ(queryDatabase(db, "SELECT tStat, retCode FROM quibJobExOutStandardInfo WHERE endTime IS NOT NULL"),
              (Stored{texts({"exited", "0"})}));
    EXPECT_EQ(viewedState(servlet.port(), "localhost/sleep/stopped"), "finished");
    EXPECT_EQ(producersLeft(), 0) << "the expired ones dropped, the new ones withdrawn";
}

// tolv-run alone stopped for 2 s, too short for its clocks to tell with a heartbeat of 10 s
// (a wait ending 2.5 s late), and continued: the SIGCONT tells the stop. A SIGCONT that continues
// nothing (SLURM sends one before the SIGTERM of a cancel) tells none.
TEST_F(RunServletTest, AStopOfTolvRunAloneIsToldByItsContinuation) {
    RunProcess process(dir, {"--heartbeat", "10", "--job-id", "paused", "--", "sleep", "5"},
                       {{"HEAD_PATH", props.path()}});
    // The command row is the sign of a start here, as the first heartbeat would come only after 10
    // s.
    const auto started = [&] { return runNote(db, "command").has_value(); };
    for (auto deadline = Clock::now() + 10s; !started() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(started());
    // tolv-run is running, so this SIGCONT continues nothing. The single "suspended" message
    // expected below shows that it was not counted.
    kill(process.pid(), SIGCONT);
    std::this_thread::sleep_for(500ms);
    // The positive pid stops tolv-run only; its command sleeps on, and its 5 s outlast the 2.5 s
    // until the SIGCONT.
    kill(process.pid(), SIGSTOP);
    std::this_thread::sleep_for(2s);
    kill(process.pid(), SIGCONT);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<long> suspended = runNotes(db, "suspended");
    ASSERT_EQ(suspended.size(), 1u);
    EXPECT_GE(suspended[0], 2);
    EXPECT_LE(suspended[0], 3) << "at most a second more than the stop";
    EXPECT_TRUE(runNotes(db, "gap").empty()) << "the producers' lease of 30 s held";
    EXPECT_EQ(viewedState(servlet.port(), "localhost/sleep/paused"), "finished");
}

TEST_F(RunServletTest, WhatTheCommandUsedIsStoredAfterTheEndRow) {
    // The shell holds 60 MB in a variable; its children's use is in wait4's figures too.
    const RunResult result = runTolvRun(
        dir, {"--job-id", "used", "--", "sh", "-c", "x=$(head -c 60000000 /dev/zero | tr '\\0' a); echo ${#x}; sleep 0.3"},
        {{"HEAD_PATH", props.path()}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "60000000\n");
    // A missing message is reported by name and gives -1, so the test goes on to the bounds, where
    // -1 fails, instead of throwing on an empty optional.
    const auto number = [&](const char* name) {
        const auto value = runNote(db, name);
        EXPECT_TRUE(value.has_value()) << name;
        return value ? std::stod(*value) : -1.0;
    };
    const double maxrss = number("maxrss");
    const double user = number("cpuUser");
    const double system = number("cpuSystem");
    const double wall = number("wall");
    // 60,000,000 bytes are about 58,600 KiB, so 50,000 leaves some margin. The upper bound is 4
    // GiB in KiB, 4,194,304, which the same use given in bytes would exceed.
    EXPECT_GE(maxrss, 50000) << "KiB";
    EXPECT_LT(maxrss, 4 * 1024 * 1024);
    EXPECT_GT(user + system, 0.0);
    EXPECT_GE(wall, 0.3);
    EXPECT_LE(wall, std::chrono::duration<double>(result.elapsed).count());
    EXPECT_LE(user + system, wall * 4 + 0.1) << "the tree's CPU time, a few processes at most";
}

// The parameter is the signal sent to the servlet. The base fixture gives each signal a servlet of
// its own, as neither leaves one that another test could use.
class RunServletFailureTest : public RunServletTest, public testing::WithParamInterface<int> {};

// SIGKILL: the servlet refuses from then on; SIGSTOP: it accepts and stays silent.
TEST_P(RunServletFailureTest, ChangesNothingForTheCommand) {
    RunProcess process(dir, {"--heartbeat", "1", "--", "sh", "-c", "echo ready; sleep 2; echo done; exit 6"},
                       {{"HEAD_PATH", props.path()}, {"TOLV_RUN_FINISH_MS", "3000"}});
    const auto registered = [&] {
        // Exactly one message, the command row, which has to be seen before the first heartbeat
        // adds a second. The signal thus falls between the start and the first heartbeat.
        return queryDatabase(db, "SELECT count(*) FROM quibJobExOutMessage") == Stored{{std::string("1")}};
    };
    for (auto deadline = Clock::now() + 10s; !registered() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(registered()) << "the command row is stored";
    kill(servlet.pid(), GetParam());
    const RunResult result = process.wait();
    // Lets the servlet stopped by SIGSTOP run again before the fixture is torn down; after SIGKILL
    // there is nothing left to continue.
    kill(servlet.pid(), SIGCONT);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.out, "ready\ndone\n");
    // The command's 2 s, the 3 s set in TOLV_RUN_FINISH_MS and 1.5 s of margin: a silent servlet
    // may hold up the end by no more than that.
    EXPECT_LT(result.elapsed, 2s + 3s + 1500ms);
    EXPECT_THAT(result.err, testing::HasSubstr("tolv-run: a row could not be published: "));
    EXPECT_THAT(result.err, testing::EndsWith(" rows could not be published\n"));
}

// The signal's short name, KILL or STOP, becomes the end of the test's name, which gtest wants
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servlet, RunServletFailureTest, testing::Values(SIGKILL, SIGSTOP),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

TEST_F(RunServletTest, AWrapperKilledWithSigkillLeavesProducersThatExpireAfterThreeHeartbeats) {
    // The 30 s outlast every wait below, so the producers cannot go because the command ended.
    RunProcess process(dir, {"--heartbeat", "1", "--", "sleep", "30"}, {{"HEAD_PATH", props.path()}});
    const auto registered = [&] {
        // Both producers carry a lease of three heartbeats, 3 x 1000 ms. The start row is awaited
        // too, since the last check needs it stored before the kill.
        return queryDatabase(db, "SELECT terminationInterval FROM tolv_producer") ==
                   Stored{{std::string("3000")}, {std::string("3000")}} &&
               queryDatabase(db, "SELECT count(*) FROM quibJobExOutStandardInfo") == Stored{{std::string("1")}};
    };
    for (auto deadline = Clock::now() + 10s; !registered() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(registered());
    kill(-process.pid(), SIGKILL); // the wrapper and its command
    const auto killed = Clock::now();
    // The 12 s limit keeps the loop from running on if the producers never expire; the count after
    // it then fails.
    while (producersLeft() > 0 && Clock::now() < killed + 12s) {
        std::this_thread::sleep_for(50ms);
    }
    const auto lasted = Clock::now() - killed;
    EXPECT_EQ(producersLeft(), 0);
    // Three heartbeats after the last request, which came at most one heartbeat before the kill,
    // and the servlet looks once a second: between 2 and 4 seconds, with margins for a busy machine.
    EXPECT_GT(lasted, 1500ms) << "kept for their termination interval";
    EXPECT_LT(lasted, 7s);
    EXPECT_EQ(queryDatabase(db, "SELECT count(*) FROM quibJobExOutStandardInfo"), (Stored{{std::string("1")}}))
        << "the start row stays, no end row was sent";
}

} // namespace
} // namespace tolv::test
