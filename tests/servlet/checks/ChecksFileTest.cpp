// The checks file: what a good file gives, which check applies to a name, and every refusal
// with its file, line and reason; no message holds a secret.
#include "checks/ChecksFile.h"
#include "JobProcess.h" // WorkDir

#include <gmock/gmock.h>

#include <fstream>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using testing::Not;

const char* const goodFile = R"(# The nightly jobs and where their alerts go.
[[channel]]
name = "ops"
webhook = "https://hooks.example/tolv"
secret = "hunter2-webhook"

[[channel]]
name = "mail"
smtp = "smtps://tolv:mailpass@mail.example:465"
from = "tolv@example.org"
to = ["ops@example.org", "dba@example.org"]

[[channel]]
name = "am"
alertmanager = "http://127.0.0.1:9093"

[[check]]
name = "backup"
host = "db1"
schedule = "30 2 * * *"
timezone = "Europe/Berlin"
grace = "30m"
max_runtime = "2h"
failures_before_alert = 2
channels = ["ops", "mail"]

[[check]]
name = "report-*"
every = "1h"
channels = ["am"]

[[check]]
name = "backup"
max_runtime = "1d"
)";

TEST(ChecksFileTest, ReadsChannelsAndChecksInFileOrder) {
    const CheckSet set = CheckSet::fromText(goodFile, "checks.toml");
    ASSERT_EQ(set.channels().size(), 3u);
    const Channel& ops = set.channels()[0];
    EXPECT_EQ(ops.name, "ops");
    EXPECT_EQ(ops.kind, Channel::Kind::webhook);
    EXPECT_EQ(ops.url, "https://hooks.example/tolv");
    EXPECT_EQ(ops.secret, "hunter2-webhook");
    EXPECT_EQ(ops.line, 2u);
    const Channel& mail = set.channels()[1];
    EXPECT_EQ(mail.kind, Channel::Kind::smtp);
    EXPECT_EQ(mail.from, "tolv@example.org");
    EXPECT_EQ(mail.to, (std::vector<std::string>{"ops@example.org", "dba@example.org"}));
    EXPECT_EQ(set.channels()[2].kind, Channel::Kind::alertmanager);

    ASSERT_EQ(set.checks().size(), 3u);
    const Check& backup = set.checks()[0];
    EXPECT_EQ(backup.line, 17u);
    EXPECT_EQ(backup.host, std::optional<std::string>("db1"));
    EXPECT_EQ(backup.schedule.text(), "30 2 * * *");
    EXPECT_EQ(backup.schedule.zone().name(), "Europe/Berlin");
    EXPECT_EQ(backup.grace, std::chrono::minutes(30));
    EXPECT_EQ(backup.maxRuntime, std::optional<Seconds>(std::chrono::hours(2)));
    EXPECT_EQ(backup.failuresBeforeAlert, 2);
    EXPECT_EQ(backup.channels, (std::vector<std::string>{"ops", "mail"}));
    EXPECT_TRUE(backup.literal());
    const Check& reports = set.checks()[1];
    EXPECT_EQ(reports.schedule.text(), "every 1h");
    EXPECT_EQ(reports.schedule.zone().name(), "UTC");
    EXPECT_EQ(reports.grace, std::chrono::minutes(5)) << "the default grace";
    EXPECT_EQ(reports.failuresBeforeAlert, 1);
    EXPECT_FALSE(reports.literal());
    EXPECT_EQ(set.source(), "checks.toml");
}

TEST(ChecksFileTest, TheFirstMatchingCheckAppliesElseTheDefault) {
    const CheckSet set = CheckSet::fromText(goodFile, "checks.toml");
    struct Case {
        std::string host, name;
        std::size_t line; // of the check that applies; 0 for the default
    };
    const std::vector<Case> cases = {
        {"db1", "backup", 17}, {"db2", "backup", 32}, {"db2", "report-daily", 27},
        {"db1", "report-", 27}, {"db1", "reports", 0}, {"db1", "Backup", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + "/" + c.name);
        EXPECT_EQ(set.checkFor(c.host, c.name).line, c.line);
    }
    const Check& fallback = set.checkFor("x", "y");
    EXPECT_EQ(fallback.name, "*");
    EXPECT_TRUE(fallback.schedule.none());
    EXPECT_FALSE(fallback.maxRuntime);
    EXPECT_TRUE(fallback.channels.empty());

    // A last name = "*" replaces the default.
    const CheckSet overridden = CheckSet::fromText(
        "[[check]]\nname = \"a?\"\n\n[[check]]\nname = \"*\"\nmax_runtime = \"3h\"\n", "c.toml");
    EXPECT_EQ(overridden.checkFor("h", "ab").line, 1u);
    EXPECT_EQ(overridden.checkFor("h", "abc").line, 4u);
    EXPECT_EQ(overridden.checkFor("h", "abc").maxRuntime,
              std::optional<Seconds>(std::chrono::hours(3)));
    // Globs: classes, and a host glob.
    const CheckSet globs = CheckSet::fromText(
        "[[check]]\nname = \"job[0-9]\"\nhost = \"db*.example\"\n", "g.toml");
    EXPECT_EQ(globs.checkFor("db1.example", "job7").line, 1u);
    EXPECT_EQ(globs.checkFor("web.example", "job7").line, 0u);
    EXPECT_EQ(globs.checkFor("db1.example", "jobx").line, 0u);

    EXPECT_TRUE(CheckSet().checks().empty());
    EXPECT_EQ(CheckSet::fromText("", "empty.toml").checkFor("h", "n").line, 0u);
}

// Literal names are looked up, patterns scanned: file order decides between them all the same.
TEST(ChecksFileTest, FileOrderDecidesBetweenLiteralNamesAndPatterns) {
    const CheckSet set = CheckSet::fromText("[[check]]\nname = \"etl\"\nhost = \"db1\"\n"   // 1
                                            "[[check]]\nname = \"e*\"\nhost = \"db2\"\n"    // 4
                                            "[[check]]\nname = \"etl\"\n"                    // 7
                                            "[[check]]\nname = \"sync\\\\-a\"\n"            // 9
                                            "[[check]]\nname = \"sync-a\"\n",                // 11
                                            "order.toml");
    const struct {
        const char* host;
        const char* name;
        std::size_t line;
    } cases[] = {
        {"db1", "etl", 1},     // the literal before the pattern
        {"db2", "etl", 4},     // the pattern before the next literal
        {"db3", "etl", 7},     // the literal without a host
        {"db2", "extract", 4}, // the pattern alone
        {"db3", "extract", 0},
        {"db1", "sync-a", 9},  // a backslash escapes: a pattern matching "sync-a"
        {"db1", "sync\\-a", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set.checkFor(c.host, c.name).line, c.line) << c.host << "/" << c.name;
    EXPECT_FALSE(set.checks()[3].literal()) << "a name with a backslash is a pattern";
}

TEST(ChecksFileTest, RefusesWithFileLineAndReason) {
    struct Case {
        std::string text;
        std::string message; // the whole start of the message: file and line, then a reason part
    };
    const std::string channel = "[[channel]]\nname = \"ops\"\nwebhook = \"https://h.example\"\n";
    const std::vector<Case> cases = {
        {"[[check]\nname = \"x\"\n", "bad.toml:1: "},
        {"[[check]]\nname = \"x\"\nname = \"y\"\n", "bad.toml:3: "},
        {"[[check]]\nname = \"x\"\nschedul = \"* * * * *\"\n", "bad.toml:3: unknown key 'schedul' in [[check]]"},
        {"[[check]]\nname = 5\n", "bad.toml:2: name must be a string"},
        {"[[check]]\nhost = \"x\"\n", "bad.toml:1: [[check]] needs name"},
        {"[[check]]\nname = \"\"\n", "bad.toml:1: [[check]] name must not be empty"},
        {"[check]\nname = \"x\"\n", "bad.toml:1: check must be written as [[check]]"},
        {"[[alert]]\nname = \"x\"\n", "bad.toml:1: unknown key 'alert' in the checks file"},
        {"[[check]]\nname = \"x\"\nschedule = \"61 * * * *\"\n", "bad.toml:3: check 'x': schedule: minute: 61 is outside 0-59"},
        {"[[check]]\nname = \"x\"\nschedule = \"* * *\"\n", "bad.toml:3: check 'x': schedule: a cron expression has five fields"},
        {"[[check]]\nname = \"x\"\nschedule = \"0 * * * *\"\nevery = \"1h\"\n", "bad.toml:4: check 'x' has both schedule and every"},
        {"[[check]]\nname = \"x\"\ntimezone = \"Europe/Nowhere\"\n", "bad.toml:3: check 'x': timezone: unknown time zone 'Europe/Nowhere'"},
        {"[[check]]\nname = \"x\"\nevery = \"1 hour\"\n", "bad.toml:3: every: '1 hour' is not a duration"},
        {"[[check]]\nname = \"x\"\ngrace = 30\n", "bad.toml:3: grace must be a string"},
        {"[[check]]\nname = \"x\"\nmax_runtime = \"0s\"\n", "bad.toml:3: max_runtime: '0s' is not a duration (zero"},
        {"[[check]]\nname = \"x\"\nfailures_before_alert = 0\n", "bad.toml:3: failures_before_alert must be an integer from 1 to 1000"},
        {"[[check]]\nname = \"x\"\nfailures_before_alert = \"2\"\n", "bad.toml:3: failures_before_alert must be an integer"},
        {"[[check]]\nname = \"x\"\nfailures_before_alert = 2.5\n", "bad.toml:3: failures_before_alert must be an integer"},
        {"[[check]]\nname = \"x\"\nchannels = \"ops\"\n", "bad.toml:3: channels must be a list of strings"},
        {"[[check]]\nname = \"x\"\nchannels = [1]\n", "bad.toml:3: each of channels must be a string"},
        {channel + "[[check]]\nname = \"x\"\nchannels = [\"ops\", \"pager\"]\n", "bad.toml:6: check 'x': unknown channel 'pager'"},
        {channel + channel, "bad.toml:4: channel 'ops' is declared twice (first on line 1)"},
        {"[[channel]]\nname = \"a\"\n", "bad.toml:1: channel 'a' needs exactly one of webhook, smtp or alertmanager"},
        {"[[channel]]\nname = \"a\"\nwebhook = \"https://x.example\"\nalertmanager = \"http://y\"\n", "bad.toml:1: channel 'a' needs exactly one"},
        {"[[channel]]\nname = \"a\"\nwebhook = \"ftp://x.example\"\n", "bad.toml:3: webhook must be a URL beginning with http:// or https://"},
        {"[[channel]]\nname = \"a\"\nsmtp = \"smtp://m.example\"\nto = [\"x@y\"]\n", "bad.toml:1: channel 'a' needs from with smtp"},
        {"[[channel]]\nname = \"a\"\nsmtp = \"smtp://m.example\"\nfrom = \"t@y\"\nto = []\n", "bad.toml:5: channel 'a': to needs at least one address"},
        {"[[channel]]\nname = \"a\"\nalertmanager = \"http://am\"\nsecret = \"s\"\n", "bad.toml:4: channel 'a': secret is for a webhook only"},
        {"[[channel]]\nname = \"a\"\nwebhook = \"http://h\"\nfrom = \"t@y\"\n", "bad.toml:4: channel 'a': from is for smtp only"},
        {"[[channel]]\nname = \"a\"\nwebhook = \"http://h\"\nport = 25\n", "bad.toml:4: unknown key 'port' in [[channel]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            CheckSet::fromText(c.text, "bad.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ChecksFileError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

TEST(ChecksFileTest, MessagesHoldNoSecret) {
    const std::vector<std::string> files = {
        "[[channel]]\nname = \"a\"\nwebhook = \"ftp://user:s3cr3t@h\"\n",
        "[[channel]]\nname = \"a\"\nsmtp = \"smtpx://user:s3cr3t@h\"\nfrom = \"f\"\nto = [\"t\"]\n",
        "[[channel]]\nname = \"a\"\nwebhook = \"https://h\"\nsecret = \"s3cr3t\"\nsecrets = 1\n",
        "[[channel]]\nname = \"a\"\nalertmanager = \"http://h\"\nsecret = \"s3cr3t\"\n",
        "[[channel]]\nname = \"a\"\nwebhook = \"https://h\"\nsecret = \"s3cr3t\n",
    };
    for (const auto& text : files) {
        SCOPED_TRACE(text);
        try {
            CheckSet::fromText(text, "bad.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ChecksFileError& e) {
            EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
            EXPECT_THAT(e.what(), HasSubstr("bad.toml:"));
        }
    }
}

TEST(ChecksFileTest, ReadsAFileAndNamesOneItCannotRead) {
    tolv::test::WorkDir dir;
    const std::string path = dir.path() + "/checks.toml";
    std::ofstream(path) << goodFile;
    EXPECT_EQ(CheckSet::fromFile(path).checks().size(), 3u);
    EXPECT_EQ(CheckSet::fromFile(path).source(), path);
    try {
        CheckSet::fromFile(dir.path() + "/missing.toml");
        ADD_FAILURE() << "accepted";
    } catch (const ChecksFileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing.toml: No such file"));
    }
    EXPECT_THROW(CheckSet::fromFile(dir.path()), ChecksFileError) << "a directory";
    std::ofstream(path) << "[[check]]\nname = \"x\"\nevery = \"1y\"\n";
    try {
        CheckSet::fromFile(path);
        ADD_FAILURE() << "accepted";
    } catch (const ChecksFileError& e) {
        EXPECT_THAT(e.what(), HasSubstr(path + ":3: every: '1y' is not a duration"));
    }
}

} // namespace
} // namespace vrk::servlet
