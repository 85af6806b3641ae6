// Where tolv-run finds its settings when the API's own directory has none: --servlet,
// TOLV_SERVLET, a site directory (with its tolv-run.conf), the installed reply schema; what it
// says when there are none or the URL leads to no producer servlet; and that it writes nothing
// into the command's working directory.
#include "RunFixture.h"

#include <dirent.h>
#include <set>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::set<std::string> entriesOf(const std::string& path) {
    std::set<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(directory);
    }
    return names;
}

class RunSetupTest : public RunFixtureTest {
protected:
    // A machine with no settings but those the case gives: HOME empty, no HEAD_PATH, the site
    // directory `site`, temporary files under `temporary`.
    std::map<std::string, std::string> bareMachine(std::map<std::string, std::string> env) const {
        env.emplace("HEAD_PATH", "");
        env.emplace("HOME", home.path());
        env.emplace("TOLV_SITE_DIR", site.path());
        env.emplace("TMPDIR", temporary.path());
        return env;
    }

    WorkDir home;
    WorkDir site;
    WorkDir temporary;
};

TEST_F(RunSetupTest, TheServletsUrlIsAllAUserNeeds) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        std::string siteProducerProps;
    };
    const std::string url = server.url("/servlet");
    const Case cases[] = {
        {"--servlet only", {"--servlet", url}, {}, ""},
        {"--servlet without HOME", {"--servlet", url}, {{"HOME", ""}}, ""},
        {"TOLV_SERVLET only", {}, {{"TOLV_SERVLET", url}}, ""},
        {"--servlet before TOLV_SERVLET", {"--servlet=" + url}, {{"TOLV_SERVLET", "http://127.0.0.1:1/none"}}, ""},
        {"the site's CircularBufferProducer.props", {}, {}, "producerServletLocation=" + url + "\n"},
        {"TOLV_SERVLET before the site's file", {}, {{"TOLV_SERVLET", url}},
         "producerServletLocation=http://127.0.0.1:1/none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.write("CircularBufferProducer.props", c.siteProducerProps);
        const std::size_t before = insertedValues().size();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--job-id", "set-up", "--", "sh", "-c", "echo done"});
        const RunResult result = runTolvRun(dir, args, bareMachine(c.env));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "done\n");
        EXPECT_EQ(result.err, "") << "registered, published and withdrawn";
        EXPECT_EQ(insertedValues().size(), before + 8) << "start, command, end, 4 of use, 1 tail line";
        EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"stdout", "stderr"}))
            << "nothing of tolv-run's in the working directory";
        EXPECT_TRUE(entriesOf(temporary.path()).empty()) << "its private settings are gone";
    }
}

TEST_F(RunSetupTest, WithoutSettingsItSaysWhatItSearchedAndWhatToDo) {
    const RunResult result = runTolvRun(dir, {"--", "sh", "-c", "echo done; exit 3"}, bareMachine({}));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "done\n");
    for (const std::string& part :
         {std::string("tolv-run: monitoring unavailable: no servlet URL: no --servlet, TOLV_SERVLET unset"),
          home.file("CircularBufferProducer.props") + " ($HOME)",
          site.file("CircularBufferProducer.props"), std::string("give --servlet URL, set TOLV_SERVLET=URL"),
          std::string("; the command runs unmonitored\n")}) {
        EXPECT_THAT(result.err, HasSubstr(part));
    }
    EXPECT_EQ(reportsIn(result.err), 1u) << "no count of lost rows after it: " << result.err;
    EXPECT_EQ(server.requestCount(), 0u) << "nothing sent";
    EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"stdout", "stderr"}));

    // HEAD_PATH is where the API looks, and so where the message says tolv-run looked.
    const RunResult named = runTolvRun(dir, {"true"}, bareMachine({{"HEAD_PATH", props.path() + "/none"}}));
    EXPECT_THAT(named.err, HasSubstr(props.path() + "/none/CircularBufferProducer.props ($HEAD_PATH)"));
    EXPECT_THAT(named.err, Not(HasSubstr("($HOME)")));
}

// A URL whose path leads to no producer servlet: a web server's error page, or a bare 404. The
// one report names the URL and the status and asks whether it is a producer servlet.
TEST_F(RunSetupTest, AWrongPathInTheUrlAsksWhetherItIsAProducerServlet) {
    FixtureServer web;
    web.answer("CircularBufferProducer", Behaviour::reply("<html><body>Not Found</body></html>", 404));
    FixtureServer bare; // 404 without a body for everything
    struct Case {
        const char* name;
        std::string url;
        std::string report;
    };
    const Case cases[] = {
        {"an error page", web.url("/wrong"),
         web.url("/wrong") + "/CircularBufferProducer answered 404 with a body that is no reply document: "
                             "is this a producer servlet?"},
        {"no body", bare.url("/wrong"),
         "HTTP status 404 without a body from " + bare.url("/wrong") +
             "/CircularBufferProducer: is this a producer servlet?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            runTolvRun(dir, {"--servlet", c.url, "--", "sh", "-c", "echo done"}, bareMachine({}));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "done\n");
        EXPECT_THAT(result.err, StartsWith("tolv-run: monitoring unavailable: "));
        EXPECT_THAT(result.err, HasSubstr(c.report + "; the command runs unmonitored\n"));
        EXPECT_EQ(reportsIn(result.err), 1u) << result.err;
    }
}

// The site's tolv-run.conf gives the heartbeat when --heartbeat does not; a value it cannot use
// is reported and left out.
TEST_F(RunSetupTest, TheSitesHeartbeatIsTheDefault) {
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> options;
        std::size_t heartbeats;
        std::string report;
    };
    const Case cases[] = {
        {"site heartbeat 1", "# site defaults\nheartbeat = 1\n", {}, 2, ""},
        {"--heartbeat before the site's", "heartbeat=1\n", {"--heartbeat", "60"}, 0, ""},
        {"a value out of bounds", "heartbeat=0\n", {}, 0, "tolv-run.conf:1: heartbeat takes whole seconds"},
    };
    site.write("CircularBufferProducer.props", "producerServletLocation=" + server.url("/servlet") + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.write("tolv-run.conf", c.conf);
        const std::size_t before = messages("run").size();
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--", "sleep", "2.5"});
        const RunResult result = runTolvRun(dir, args, bareMachine({}));
        EXPECT_EQ(result.status, 0);
        std::size_t heartbeats = 0;
        const auto run = messages("run");
        for (std::size_t i = before; i < run.size(); ++i) {
            heartbeats += run[i].first == "heartbeat" ? 1 : 0;
        }
        EXPECT_EQ(heartbeats, c.heartbeats);
        if (c.report.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_THAT(result.err, HasSubstr(c.report));
            EXPECT_EQ(reportsIn(result.err), 1u) << result.err;
        }
    }
}

// No log4cpp.init in the working directory and none named: no log file is made there (or
// anywhere); the producers' records are dropped.
TEST_F(RunSetupTest, NothingIsWrittenIntoTheWorkingDirectory) {
    for (const RunStreams streams : {RunStreams::Files, RunStreams::OneFile}) {
        RunProcess process(dir, {"--", "sh", "-c", "echo out; echo err >&2"},
                           {{"HEAD_PATH", props.path()}}, streams);
        const RunResult result = process.wait();
        EXPECT_EQ(result.status, 0);
        std::set<std::string> expected{"stdout"};
        if (streams == RunStreams::Files) {
            expected.insert("stderr");
        }
        EXPECT_EQ(entriesOf(dir.path()), expected);
        unlink(dir.file("stderr").c_str());
    }
}

} // namespace
} // namespace tolv::test
