// tolv-run as a child process against the fixture servlet: what it sends for each way a command
// can end, its output pass-through and tails, signals, heartbeat timing, a servlet that refuses,
// is silent or fails, and the memory a flood of output costs.
#include "RunFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Pair;
using testing::StartsWith;

TEST_F(RunFixtureTest, EachWayACommandEndsIsPublishedAndIsTheExitStatus) {
    dir.write("plain", "not a program\n");
    chmod(dir.file("plain").c_str(), 0644);
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int status;
        const char* state;
        const char* returnCode;
        std::string message;
        int signal = 0; // that ends tolv-run too
    };
    const Case cases[] = {
        {"exit 0", {"sh", "-c", "exit 0"}, 0, "exited", "0", ""},
        {"exit 3", {"sh", "-c", "exit 3"}, 3, "exited", "3", ""},
        {"killed", {"sh", "-c", "kill -USR1 $$"}, 128 + SIGUSR1, "killed", "10", "", SIGUSR1},
        {"not found", {"no-such-command-h10"}, 127, "not-started", "127",
         "tolv-run: no-such-command-h10: command not found\n"},
        {"not executable", {dir.file("plain")}, 126, "not-started", "126",
         "tolv-run: " + dir.file("plain") + ": Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requestCount();
        std::vector<std::string> args = {"--tail", "0", "--job-id", "j1", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.signal, c.signal) << "ended by the command's signal, not exit 128 + N";
        EXPECT_EQ(result.err, c.message);

        const auto all = server.requests();
        const std::vector<RecordedRequest> requests(all.begin() + static_cast<long>(before), all.end());
        // The start, the command, the end row and, for a command that ran, what it used.
        std::vector<std::string> expected = {"CircularBufferProducer", "setTerminationInterval",
                                             "CircularBufferProducer", "setTerminationInterval",
                                             "setBufferSize", "insert", "insert", "insert"};
        if (std::string(c.state) != "not-started") {
            expected.push_back("insert");
        }
        expected.insert(expected.end(), {"destroy", "destroy"});
        ASSERT_EQ(operationsOf(requests), expected);
        const std::string predicate = "WHERE (quibDatabaseHost='localhost' AND quibDatabaseName='" +
                                      commandBaseName(c.command[0]) + "' AND quibJobId='j1')";
        EXPECT_THAT(paramsOf(requests[0]),
                    ElementsAre(Pair("tableName", "quibJobExOutStandardInfo"), Pair("predicate", predicate),
                                Pair("flags", "0"), Pair("terminationInterval", "1200000")));
        EXPECT_THAT(paramsOf(requests[1]),
                    ElementsAre(Pair("producerId", "21"), Pair("terminationInterval", "180000")));
        EXPECT_EQ(paramsOf(requests[2])[0], std::make_pair(std::string("tableName"), std::string("quibJobExOutMessage")));
        EXPECT_EQ(paramsOf(requests[2])[1].second, predicate);
        // No tails (--tail 0): the command row, 100 heartbeats, 20 notes, 10 of the batch system.
        EXPECT_THAT(paramsOf(requests[4]), ElementsAre(Pair("producerId", "21"), Pair("bufferSize", "131")));

        const auto start = sqlValues(insertedRow(requests[5]));
        const auto command = sqlValues(insertedRow(requests[6]));
        const auto end = sqlValues(insertedRow(requests[7]));
        ASSERT_EQ(start.size(), 11u);
        ASSERT_EQ(end.size(), 11u);
        ASSERT_EQ(command.size(), 7u);
        EXPECT_THAT(insertedRow(requests[6]), EndsWith("');"));
        EXPECT_THAT(std::vector<std::string>(command.begin() + 1, command.end() - 1),
                    ElementsAre(commandBaseName(c.command[0]), "j1", "run", "command", commandLine(c.command, 4096)));
        EXPECT_THAT(std::vector<std::string>(start.begin() + 7, start.end() - 1), ElementsAre("NULL", "NULL", "NULL"));
        EXPECT_EQ(std::vector<std::string>(end.begin(), end.begin() + 7),
                  std::vector<std::string>(start.begin(), start.begin() + 7));
        EXPECT_EQ(end[8], c.state);
        EXPECT_EQ(end[9], c.returnCode);
        EXPECT_EQ(end[7], end[10]);
        if (c.status == 127) {
            EXPECT_EQ(start[4], c.command[0]) << "no path was found: the name as given";
        } else {
            EXPECT_THAT(start[4], StartsWith("/"));
        }
        if (std::string(c.state) != "not-started") {
            std::vector<std::string> used;
            for (const std::string& row : insertedRows(requests[8])) {
                const auto values = sqlValues(row);
                EXPECT_EQ(values.size(), 7u);
                used.push_back(values.size() == 7 ? values[3] + "/" + values[4] : row);
            }
            EXPECT_THAT(used, ElementsAre("run/maxrss", "run/cpuUser", "run/cpuSystem", "run/wall"))
                << "in one request";
            EXPECT_THAT(start[4], EndsWith("/sh"));
            EXPECT_EQ(access(start[4].c_str(), X_OK), 0) << start[4];
        }
    }
}

TEST_F(RunFixtureTest, OutputPassesThroughUnchangedAndItsTailsArePublished) {
    const std::string script =
        "i=1; while [ $i -le 25 ]; do echo \"out $i\"; i=$((i+1)); done;"
        "head -c 3000 /dev/zero | tr '\\0' y; echo;"
        "echo 'err 1' >&2; printf 'err\\tno end' >&2; cat";
    dir.write("stdin", "standard input is the command's\n");
    const RunResult result = run({"--tail", "4", "sh", "-c", script});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string expectedOut;
    for (int i = 1; i <= 25; ++i) {
        expectedOut += "out " + std::to_string(i) + "\n";
    }
    expectedOut += std::string(3000, 'y') + "\n";
    expectedOut += "standard input is the command's\n";
    EXPECT_EQ(result.out, expectedOut);
    EXPECT_EQ(result.err, "err 1\nerr\tno end");

    EXPECT_THAT(messages("stdout"), ElementsAre(Pair("24", "out 24"), Pair("25", "out 25"),
                                                Pair("26", std::string(1024, 'y')),
                                                Pair("27", "standard input is the command's")));
    EXPECT_THAT(messages("stderr"), ElementsAre(Pair("1", "err 1"), Pair("2", "err\tno end")));
    const auto rows = insertedValues();
    const auto end = std::find_if(rows.begin(), rows.end(), isEndRow);
    const auto firstTail = std::find_if(rows.begin(), rows.end(), [](const auto& v) {
        return v.size() == 7 && (v[3] == "stdout" || v[3] == "stderr");
    });
    ASSERT_NE(end, rows.end());
    EXPECT_LT(end, firstTail) << "the end row comes before the tails";
    EXPECT_EQ(requestsFor(server, "insert").size(), 4u)
        << "start, command, end row, and what the command used with both tails in one request";
}

TEST_F(RunFixtureTest, LoggingComesFromTheWorkingDirectoryElseTheNamedFile) {
    const std::string record = "entering registerProducer with tableName: quibJobExOutStandardInfo";
    WorkDir other;
    other.write("named.init", "priority root INFO\nappender root pattern file " + other.file("named.log") + " %m%n\n");

    RunResult result = run({"true"}, {{"TOLV_LOG4CPP_INIT", other.file("named.init")}});
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(other.read("named.log"), HasSubstr(record));

    dir.write("log4cpp.init", "priority root INFO\nappender root pattern file ./tolv.log %m%n\n");
    result = run({"true"}, {{"TOLV_LOG4CPP_INIT", other.file("named.init")}});
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(dir.read("tolv.log"), HasSubstr(record)) << "./log4cpp.init comes first";
    EXPECT_EQ(occurrences(other.read("named.log"), record), 1u);

    unlink(dir.file("log4cpp.init").c_str());
    result = run({"true"}, {{"TOLV_LOG4CPP_INIT", other.file("missing.init")}});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.err, StartsWith("tolv-run: cannot configure logging from " + other.file("missing.init") + ": "));
    EXPECT_EQ(occurrences(result.err, "\n"), 1u) << result.err;
    EXPECT_EQ(insertedValues().size(), 7u * 3) << "each run publishes its rows all the same";
}

TEST_F(RunFixtureTest, WithoutATailTheCommandHasTheStreamsItself) {
    const RunResult result = run({"--tail", "0", "sh", "-c", "echo out; echo err >&2; ls -l /proc/$$/fd/1"});
    ASSERT_EQ(result.status, 0);
    EXPECT_THAT(result.out, StartsWith("out\n"));
    EXPECT_THAT(result.out, HasSubstr(dir.file("stdout"))) << "standard output is the file itself, no pipe";
    EXPECT_EQ(result.err, "err\n");
    EXPECT_TRUE(messages("stdout").empty());
}

// A servlet's exception reaches standard error with the chain on its lines; what the servlet
// wrote in a message stays escaped, so it forges neither a level nor a report.
TEST_F(RunFixtureTest, AServletsExceptionIsReportedWithTheChainOnItsLines) {
    server.answer("destroy", Behaviour::reply(exceptionReply(
                                 {{"ProducerException", "Servlet", "fake failure level 1 in destroy", false},
                                  {"SQLException", "Servlet", "level 2\n   Caused by:\n   forged\ntolv-run: forged", false}})));
    const RunResult result = run({"true"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "tolv-run: could not withdraw from the servlet: fake failure level 1 in destroy\n"
                          "   Caused by:\n"
                          "   level 2\\x0a Caused by:\\x0a forged\\x0atolv-run: forged\n");
}

// How a servlet fails, and the reports that failure must leave, each once.
struct ServletFailure {
    const char* name;
    bool refuse;
    Behaviour behaviour;
    bool registrationToo;
    std::vector<std::string> reports;
};

const ServletFailure kServletFailures[] = {
    {"Refusing", true, Behaviour::reply(""), true, {"tolv-run: monitoring unavailable: "}},
    {"Silent", false, Behaviour::stall(20s), true, {"tolv-run: monitoring unavailable: "}},
    {"Answering500", false, Behaviour::emptyStatus(500), true, {"tolv-run: monitoring unavailable: "}},
    // The requests left when the bound nears fail at once.
    {"SilentAfterRegistration", false, Behaviour::stall(20s), false,
     {"tolv-run: a row could not be published: ", "tolv-run: could not withdraw from the servlet: "}},
    {"Answering500AfterRegistration", false, Behaviour::reply("broken", 500), false,
     {"tolv-run: a row could not be published: ", "tolv-run: could not withdraw from the servlet: "}},
};

void PrintTo(const ServletFailure& failure, std::ostream* out) { *out << failure.name; }

class RunFailingServletTest : public RunFixtureTest, public testing::WithParamInterface<ServletFailure> {};

// A servlet that refuses, stays silent or fails changes neither the command's start, output nor
// status, and tolv-run ends within its bound after the command (shortened here to 2 s).
TEST_P(RunFailingServletTest, NeverGetsInTheCommandsWay) {
    const ServletFailure& c = GetParam();
    FixtureServer failing;
    PropsDir own;
    own.writeConverterProps();
    own.writeProducerProps(c.refuse ? "http://127.0.0.1:" + std::to_string(unusedPort()) + "/servlet"
                                    : failing.url("/servlet"));
    for (const char* operation : {"insert", "getStatus", "destroy"}) {
        failing.answer(operation, c.behaviour);
    }
    for (const char* operation : {"CircularBufferProducer", "setTerminationInterval", "setBufferSize"}) {
        failing.answer(operation, c.registrationToo ? c.behaviour : cellReply("5"));
    }

    RunProcess process(dir, {"--", "sh", "-c", "echo start; sleep 1; echo done; exit 5"},
                       {{"HEAD_PATH", own.path()}, {"TOLV_RUN_FINISH_MS", "2000"}});
    EXPECT_TRUE(process.awaitOutput("start", 1500ms)) << "the command starts at once";
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, "start\ndone\n");
    EXPECT_LT(result.elapsed, 1s + 2s + 1500ms);
    for (const std::string& report : c.reports) {
        EXPECT_EQ(occurrences(result.err, report), 1u) << result.err;
    }
    if (c.registrationToo) {
        // Monitoring never began: the report said the command runs unmonitored, and no count of
        // lost rows follows it.
        EXPECT_THAT(result.err, EndsWith("; the command runs unmonitored\n"));
        EXPECT_THAT(result.err, testing::Not(HasSubstr("could not be published")));
    } else {
        // The start, the command, two tail lines, the end row and four rows of what the command
        // used.
        EXPECT_THAT(result.err, EndsWith("tolv-run: 9 rows could not be published\n"));
    }
    const std::size_t reports = c.reports.size() + (c.registrationToo ? 0 : 1);
    EXPECT_EQ(occurrences(result.err, "tolv-run: "), reports) << result.err;
    EXPECT_EQ(reportsIn(result.err), reports) << "nothing but those reports: " << result.err;
}

INSTANTIATE_TEST_SUITE_P(Servlets, RunFailingServletTest, testing::ValuesIn(kServletFailures),
                         [](const testing::TestParamInfo<ServletFailure>& info) { return info.param.name; });

// A registration refused half-way leaves nothing registered: what was registered is withdrawn
// (with the servlet's 20-minute default lease it would outlive the run), and the command runs
// unmonitored.
TEST_F(RunFixtureTest, ARegistrationThatFailsHalfWayWithdrawsWhatItRegistered) {
    const Behaviour refused = Behaviour::reply(
        exceptionReply({{"ProducerException", "Servlet", "refused half-way", false}}));
    struct Case {
        const char* name;
        std::vector<Behaviour> script; // the answers to the first requests, in order
        std::vector<std::string> operations;
        std::vector<std::string> withdrawn; // the producer ids destroyed, in order
    };
    const Case cases[] = {
        {"the standard-info producer's interval", {cellReply("31"), refused},
         {"CircularBufferProducer", "setTerminationInterval", "destroy"}, {"31"}},
        {"the second registration", {cellReply("31"), cellReply("set"), refused},
         {"CircularBufferProducer", "setTerminationInterval", "CircularBufferProducer", "destroy"}, {"31"}},
        {"the message producer's interval", {cellReply("31"), cellReply("set"), cellReply("32"), refused},
         {"CircularBufferProducer", "setTerminationInterval", "CircularBufferProducer", "setTerminationInterval",
          "destroy", "destroy"},
         {"32", "31"}},
        {"the message producer's buffer size",
         {cellReply("31"), cellReply("set"), cellReply("32"), cellReply("set"), refused},
         {"CircularBufferProducer", "setTerminationInterval", "CircularBufferProducer", "setTerminationInterval",
          "setBufferSize", "destroy", "destroy"},
         {"32", "31"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requestCount();
        for (const Behaviour& answer : c.script) {
            server.enqueue(answer);
        }
        const RunResult result = run({"--", "sh", "-c", "echo done; exit 4"});
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, "done\n") << "nothing of the API's on the command's output";
        EXPECT_THAT(result.err, StartsWith("tolv-run: monitoring unavailable: "));
        EXPECT_THAT(result.err, EndsWith("refused half-way; the command runs unmonitored\n"));
        EXPECT_EQ(reportsIn(result.err), 1u) << result.err;
        const std::vector<RecordedRequest> all = server.requests();
        const std::vector<RecordedRequest> made(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(operationsOf(made), c.operations);
        std::vector<std::string> withdrawn;
        for (const RecordedRequest& request : made) {
            if (request.operation == "destroy") {
                withdrawn.push_back(paramsOf(request).at(0).second);
            }
        }
        EXPECT_EQ(withdrawn, c.withdrawn);
    }
}

// The probe reports every signal it takes, one at a time, with its sender.
class RunSignalTest : public RunFixtureTest, public testing::WithParamInterface<int> {};

TEST_P(RunSignalTest, ReachesTheCommandOnce) {
    RunProcess process(dir, {TOLV_SIGNAL_PROBE, "1000"}, {{"HEAD_PATH", props.path()}});
    ASSERT_TRUE(process.awaitOutput("ready", 10s));
    const pid_t wrapper = process.pid();
    process.signal(GetParam());
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 4) << "tolv-run waits for the command and takes its status";
    EXPECT_EQ(result.out, "ready\n" + std::string(sigabbrev_np(GetParam())) + " from " +
                              std::to_string(wrapper) + "\n");
    const auto rows = insertedValues();
    const auto end = std::find_if(rows.begin(), rows.end(), isEndRow);
    ASSERT_NE(end, rows.end());
    EXPECT_THAT(*end, testing::Contains("exited"));
}

// Sent to the process group, which holds tolv-run and the command: the command has it already.
TEST_P(RunSignalTest, SentToTheProcessGroupReachesTheCommandOnce) {
    RunProcess process(dir, {TOLV_SIGNAL_PROBE, "1000"}, {{"HEAD_PATH", props.path()}});
    ASSERT_TRUE(process.awaitOutput("ready", 10s));
    ASSERT_EQ(kill(-process.pid(), GetParam()), 0);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "ready\n" + std::string(sigabbrev_np(GetParam())) + " from " +
                              std::to_string(getpid()) + "\n");
}

// SIGCONT is never passed on: one to tolv-run alone does not reach the command (tolv-run notes
// it only), one to the process group reaches it once, from its sender.
TEST_F(RunFixtureTest, AContinuationReachesTheCommandOnlyFromItsSender) {
    RunProcess process(dir, {TOLV_SIGNAL_PROBE, "1000"},
                       {{"HEAD_PATH", props.path()}, {"SIGNAL_PROBE_CONT", "1"}});
    ASSERT_TRUE(process.awaitOutput("ready", 10s));
    process.signal(SIGCONT);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(kill(-process.pid(), SIGCONT), 0);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "ready\nCONT from " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(result.err, "");
}

// One signal to tolv-run alone, then one to the group, then one to tolv-run alone again: what the
// group signal left with tolv-run's witness does not hide the third.
TEST_F(RunFixtureTest, SignalsToTheProcessAndToTheGroupInTurnEachReachTheCommandOnce) {
    RunProcess process(dir, {TOLV_SIGNAL_PROBE, "1200"}, {{"HEAD_PATH", props.path()}});
    ASSERT_TRUE(process.awaitOutput("ready", 10s));
    const std::string wrapper = std::to_string(process.pid());
    const std::string group = std::to_string(getpid());
    for (const pid_t target : {process.pid(), -process.pid(), process.pid(), -process.pid()}) {
        ASSERT_EQ(kill(target, SIGUSR1), 0);
        std::this_thread::sleep_for(150ms);
    }
    const RunResult result = process.wait();
    EXPECT_EQ(result.out, "ready\nUSR1 from " + wrapper + "\nUSR1 from " + group + "\nUSR1 from " +
                              wrapper + "\nUSR1 from " + group + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, RunSignalTest,
                         testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

// The terminal sends Ctrl-C and Ctrl-\ to its foreground process group, which holds the command
// too: tolv-run must not send them once more.
TEST_F(RunFixtureTest, SignalsTypedInTheTerminalReachTheCommandOnce) {
    RunProcess process(dir, {TOLV_SIGNAL_PROBE, "1500"}, {{"HEAD_PATH", props.path()}}, true);
    ASSERT_TRUE(process.awaitOutput("ready", 10s));
    for (const char* typed : {"\x03", "\x1c", "\x03"}) {
        process.type(typed);
        std::this_thread::sleep_for(150ms);
    }
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 4);
    const std::string out = result.out.substr(result.out.find("ready"));
    EXPECT_EQ(occurrences(out, " from "), 0u) << out;
    EXPECT_EQ(occurrences(out, "INT kernel"), 2u) << out;
    EXPECT_EQ(occurrences(out, "QUIT kernel"), 1u) << out;
}

// A batch system that signals every process of a job may end the command (through its
// children) before tolv-run's own copy arrives: that first signal after the end lets the monitor
// finish; a further one makes tolv-run leave at once. The servlet answers each insert after
// 700 ms, so that the signals come while the monitor is still publishing.
TEST_F(RunFixtureTest, AFirstSignalAfterTheCommandEndedLetsTheEndBePublishedAndASecondCutsItShort) {
    server.answer("insert", Behaviour::slow("inserted", 0ms, 8, 700ms));
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(std::to_string(signals) + " signals");
        const std::size_t before = server.requestCount();
        RunProcess process(dir, {"--tail", "0", "--", "sh", "-c", "echo done"}, {{"HEAD_PATH", props.path()}});
        ASSERT_TRUE(process.awaitOutput("done", 10s));
        std::this_thread::sleep_for(300ms); // the command has ended and tolv-run has seen it
        for (int i = 0; i < signals; ++i) {
            process.signal(SIGTERM);
            std::this_thread::sleep_for(50ms);
        }
        const RunResult result = process.wait();
        EXPECT_EQ(result.status, 0) << "the command's own status";
        const auto all = server.requests();
        const std::vector<RecordedRequest> requests(all.begin() + static_cast<long>(before), all.end());
        const auto operations = operationsOf(requests);
        const auto withdrawals = std::count(operations.begin(), operations.end(), "destroy");
        EXPECT_EQ(withdrawals, signals == 1 ? 2 : 0) << "published to the end, or left at once";
    }
}

// The command's signal ends tolv-run as well, after the end row; a signal that dumps core dumps
// none of tolv-run's own, even where core files are allowed.
TEST_F(RunFixtureTest, EndsByTheSignalThatEndedTheCommandWithoutACoreOfItsOwn) {
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    const rlimit allowed{before.rlim_max, before.rlim_max};
    setrlimit(RLIMIT_CORE, &allowed);
    for (const int signo : {SIGTERM, SIGINT, SIGQUIT, SIGSEGV, SIGABRT, SIGKILL}) {
        SCOPED_TRACE(sigabbrev_np(signo));
        const std::size_t rowsBefore = insertedValues().size();
        const RunResult result =
            run({"--tail", "0", "--", "sh", "-c", "ulimit -c 0; kill -" + std::to_string(signo) + " $$"});
        EXPECT_EQ(result.signal, signo);
        EXPECT_FALSE(result.coreDumped);
        const auto rows = insertedValues();
        ASSERT_GT(rows.size(), rowsBefore);
        const auto end = std::find_if(rows.begin() + static_cast<long>(rowsBefore), rows.end(), isEndRow);
        ASSERT_NE(end, rows.end());
        EXPECT_THAT(*end, testing::IsSupersetOf({std::string("killed"), std::to_string(signo)}));
    }
    setrlimit(RLIMIT_CORE, &before);
    EXPECT_EQ(access(dir.file("core").c_str(), F_OK), -1) << "no core file";
}

// Every request answered slowly: heartbeats must still come at N seconds after the start.
TEST_F(RunFixtureTest, HeartbeatsComeOnTimeHoweverLongRequestsTake) {
    server.answer("insert", Behaviour::slow("inserted", 40ms));
    RunProcess process(dir, {"--heartbeat", "1", "--", "sleep", "3.5"}, {{"HEAD_PATH", props.path()}});
    const RunResult result = process.wait();
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<std::pair<std::string, Clock::duration>> beats;
    for (const RecordedRequest& request : requestsFor(server, "insert")) {
        const auto values = sqlValues(insertedRow(request));
        if (values.size() == 7 && values[4] == "heartbeat") {
            beats.emplace_back(values[5], request.received - process.started());
        }
    }
    ASSERT_EQ(beats.size(), 3u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        SCOPED_TRACE(i);
        const auto due = std::chrono::seconds(i + 1);
        EXPECT_EQ(beats[i].first, std::to_string(i + 1));
        EXPECT_GT(beats[i].second, due - 50ms);
        EXPECT_LT(beats[i].second, due + 250ms);
    }
    // The job table's producer is kept alive at every beat.
    EXPECT_EQ(requestsFor(server, "getStatus").size(), 3u);
}

// The outcome is stored whenever one request gets through: the end row goes first, then the
// tails in as few requests as the request bound allows, however slowly the servlet answers. (The
// fixture answers 414 to a request target above 8 KiB: the batches shrink until they pass.)
TEST_F(RunFixtureTest, TheEndRowGoesFirstAndTheTailsInFewRequests) {
    struct Case {
        const char* name;
        milliseconds answerAfter;
        const char* finishMs;
        bool allTails;
    };
    const Case cases[] = {
        {"5 ms per answer", 5ms, "", true},
        {"an answer takes longer than the finish bound allows for the tails", 300ms, "700", false},
    };
    const std::string script = "sleep 1; i=1; while [ $i -le 1000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureServer slow;
        PropsDir own;
        own.writeConverterProps();
        own.writeProducerProps(slow.url("/servlet"));
        for (const char* operation :
             {"CircularBufferProducer", "setTerminationInterval", "setBufferSize", "getStatus", "destroy"}) {
            slow.answer(operation, cellReply("21"));
        }
        slow.answer("insert", Behaviour::slow("inserted", c.answerAfter, 8));
        const RunResult result = runTolvRun(dir, {"--tail", "1000", "--", "sh", "-c", script},
                                            {{"HEAD_PATH", own.path()}, {"TOLV_RUN_FINISH_MS", c.finishMs}});
        ASSERT_EQ(result.status, 0) << result.err;

        const auto inserts = requestsFor(slow, "insert");
        ASSERT_GE(inserts.size(), 3u);
        const auto end = sqlValues(insertedRow(inserts[2]));
        EXPECT_TRUE(isEndRow(end)) << "the first request after the command's end holds the end row alone";
        EXPECT_EQ(end.size() > 9 ? end[8] + " " + end[9] : "", "exited 0");
        std::size_t tails = 0;
        std::size_t tailRequests = 0;
        for (std::size_t i = 3; i < inserts.size(); ++i) {
            ++tailRequests;
            for (const std::string& row : insertedRows(inserts[i])) {
                const auto values = sqlValues(row);
                tails += values.size() == 7 && (values[3] == "stdout" || values[3] == "stderr") ? 1 : 0;
            }
        }
        if (c.allTails) {
            EXPECT_EQ(tails, 2000u);
            EXPECT_LE(tailRequests, 2000u / 20) << "many rows in each request";
            EXPECT_THAT(result.err, testing::Not(HasSubstr("could not be published")));
        } else {
            EXPECT_THAT(result.err, HasSubstr("rows could not be published"));
        }
    }
}

TEST_F(RunFixtureTest, AFloodOfOutputCostsOnlyTheTails) {
    symlink("/dev/null", dir.file("stdout").c_str());
    const RunResult result =
        run({"--", "sh", "-c", "head -c 400000000 /dev/zero; echo; head -c 100000000 /dev/zero | tr '\\0' '\\n'"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(result.maxResidentKiB, 150 * 1024);
    const auto lines = messages("stdout");
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back().first, "100000001");
    EXPECT_EQ(lines.back().second, "");
}

} // namespace
} // namespace tolv::test
