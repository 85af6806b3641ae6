// tolv-run's streams as the command sees them: a pseudo-terminal of its own when tolv-run's
// standard output is a terminal (of the test's own), one pipe for standard output and error when
// they are one file, and what a servlet's refusal leaves on standard error.
#include "RunFixture.h"

#include <sys/stat.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

// On a terminal the command has a terminal for each stream, its window size at the start and
// after a change, and lines as it writes them (stdio's line buffering, which a pipe would not
// give: "waiting" would come only at the end); the whole stream is one tail, "output".
TEST_F(RunFixtureTest, OnATerminalTheCommandHasATerminalOfItsOwn) {
    RunProcess process(dir, {"--tail", "5", "--", TOLV_TTY_PROBE, "5000"}, {{"HEAD_PATH", props.path()}},
                       RunStreams::Terminal);
    ASSERT_TRUE(process.awaitOutput("waiting", 3s)) << "a line appears as it is written";
    EXPECT_LT(Clock::now() - process.started(), 4s) << "long before the command ends";
    process.resize(50, 132);
    ASSERT_TRUE(process.awaitOutput("size 50 132", 3s)) << "the change reaches the command";
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tty 1 1 1\r\nsize 40 120\r\nwaiting\r\nsize 50 132\r\n");
    EXPECT_THAT(messages("output"), ElementsAre(Pair("1", "tty 1 1 1"), Pair("2", "size 40 120"),
                                                Pair("3", "waiting"), Pair("4", "size 50 132")));
    EXPECT_TRUE(messages("stdout").empty());
    EXPECT_TRUE(messages("stderr").empty());
}

// What is typed reaches the command through its terminal, line by line, and the terminal's
// modes are given back at the end: the command's own terminal echoes, tolv-run's stays raw
// meanwhile (it does not echo a second time).
TEST_F(RunFixtureTest, TypedLinesReachTheCommandAndTheModesComeBack) {
    RunProcess process(dir, {"--", "sh", "-c", "echo ready; read line; echo \"got $line\""},
                       {{"HEAD_PATH", props.path()}}, RunStreams::Terminal);
    ASSERT_TRUE(process.awaitOutput("ready", 5s));
    process.type("hello\r");
    ASSERT_TRUE(process.awaitOutput("got hello", 5s));
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(occurrences(result.out, "hello"), 2u) << "the echo once, the answer once: " << result.out;
}

// Typed Ctrl-C reaches the command once: by its own terminal (the kernel's) when standard input
// is the terminal, passed on by tolv-run when it is not (then the terminal signals tolv-run).
TEST_F(RunFixtureTest, CtrlCReachesTheCommandOnce) {
    for (const bool inputFromFile : {false, true}) {
        SCOPED_TRACE(inputFromFile ? "input from a file" : "input from the terminal");
        WorkDir own;
        if (inputFromFile) {
            own.write("stdin", "");
        }
        RunProcess process(own, {TOLV_SIGNAL_PROBE, "1000"}, {{"HEAD_PATH", props.path()}}, RunStreams::Terminal);
        ASSERT_TRUE(process.awaitOutput("ready", 10s));
        process.type("\x03");
        const pid_t wrapper = process.pid();
        const RunResult result = process.wait();
        EXPECT_EQ(result.status, 4);
        const std::string out = result.out.substr(result.out.find("ready"));
        const std::string sent = inputFromFile ? "INT from " + std::to_string(wrapper) : "INT kernel";
        EXPECT_EQ(occurrences(out, "INT "), 1u) << out;
        EXPECT_EQ(occurrences(out, sent), 1u) << out;
    }
}

// Standard output and error that are one file get one pipe: 4000 lines written in turn to each
// arrive in the order written, and the tail is one stream, "output".
TEST_F(RunFixtureTest, OneFileForOutputAndErrorKeepsTheirOrderExactly) {
    const std::string script =
        "i=1; while [ $i -le 2000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
    RunProcess process(dir, {"--", "sh", "-c", script}, {{"HEAD_PATH", props.path()}}, RunStreams::OneFile);
    const RunResult result = process.wait();
    ASSERT_EQ(result.status, 0);
    std::string expected;
    for (int i = 1; i <= 2000; ++i) {
        expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(result.out, expected);
    const auto tail = messages("output");
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail.front(), std::make_pair(std::string("3981"), std::string("out 1991")));
    EXPECT_EQ(tail.back(), std::make_pair(std::string("4000"), std::string("err 2000")));
    EXPECT_TRUE(messages("stdout").empty());
    EXPECT_TRUE(messages("stderr").empty());
}

// A refused row's reply is an exception document: standard error gets its messages, never the
// document.
TEST_F(RunFixtureTest, ARefusedRowIsReportedByItsMessageNotItsDocument) {
    server.answer("insert", Behaviour::reply(exceptionReply(
                                {{"SQLException", "Servlet", "no such column: \"x\" & <y>", false},
                                 {"ProducerException", "Servlet", "row refused", false}})));
    const RunResult result = run({"true"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.err, HasSubstr("tolv-run: a row could not be published: HTTP status 200: "
                                      "no such column: \"x\" & <y>\n   Caused by:\n   row refused; "
                                      "monitoring goes on\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("<reply"))) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("<message>"))) << result.err;
}

} // namespace
} // namespace tolv::test
