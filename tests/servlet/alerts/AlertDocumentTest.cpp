// The alert document, its mail and Alertmanager forms, the webhook signature and the retry delays.
#include "alerts/Dispatcher.h"
#include "alerts/Senders.h"

#include <gmock/gmock.h>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr long long t0 = 1718000000; // 2024-06-10T06:13:20Z

Run failedRun() {
    Run run;
    run.jobId = "4711";
    run.state = Run::State::finished;
    run.outcome = Run::Outcome::failed;
    run.start = TimePoint(Seconds(t0));
    run.end = TimePoint(Seconds(t0 + 90));
    run.retCode = "3";
    run.exitStatus = 3;
    return run;
}

AlertJson documentOf(CheckState to, std::optional<CheckState> from, const Run* run,
                     const std::string& kind = "alert") {
    Check check = CheckSet::fromText("[[check]]\nname = \"nightly-*\"\ntimezone = \"Europe/Berlin\"\n",
                                     "checks.toml").checks()[0];
    StateChange change;
    change.at = TimePoint(Seconds(t0 + 100));
    change.job = {"node7", "nightly backup"};
    change.from = from;
    change.to = to;
    change.reason = "the last run failed: exit status 3";
    return alertDocument({"abc123", kind, &change, &check, run,
                          {{"stdout", "copying"}, {"stderr", "disk full"}}, "http://h:1"});
}

TEST(AlertDocument, HoldsTheChangeTheRunAndItsPage) {
    const servlet::Run run = failedRun();
    const AlertJson document = documentOf(CheckState::failed, CheckState::up, &run);
    EXPECT_EQ(document["id"], "abc123");
    EXPECT_EQ(document["check"], "nightly-*");
    EXPECT_EQ(document["host"], "node7");
    EXPECT_EQ(document["state"], "failed");
    EXPECT_EQ(document["previousState"], "up");
    EXPECT_EQ(document["jobId"], "4711");
    EXPECT_EQ(document["start"], "2024-06-10T08:13:20+02:00") << "in the check's zone";
    EXPECT_EQ(document["time"], "2024-06-10T08:15:00+02:00");
    EXPECT_EQ(document["duration"], 90);
    EXPECT_EQ(document["exitStatus"], 3);
    EXPECT_EQ(document["failure"], "exit status 3");
    EXPECT_EQ(document["output"], AlertJson({"stdout: copying", "stderr: disk full"}));
    EXPECT_EQ(document["url"], "http://h:1/jobs/node7/nightly%20backup/4711");
    EXPECT_EQ(document["nameUrl"], "http://h:1/names/node7/nightly%20backup");

    const AlertJson runless = documentOf(CheckState::late, std::nullopt, nullptr);
    for (const char* field : {"previousState", "jobId", "start", "duration", "exitStatus", "url"})
        EXPECT_TRUE(runless[field].is_null()) << field;
}

TEST(AlertDocument, SubjectsSayNameStateHostAndWhy) {
    servlet::Run killed = failedRun();
    killed.tStat = "killed";
    killed.retCode = "9";
    killed.exitStatus = 9;
    const servlet::Run failed = failedRun();
    const struct {
        AlertJson document;
        const char* subject;
    } cases[] = {
        {documentOf(CheckState::failed, CheckState::up, &failed),
         "[tolv] nightly backup failed on node7: exit 3"},
        {documentOf(CheckState::failed, CheckState::up, &killed),
         "[tolv] nightly backup failed on node7: killed by signal 9"},
        {documentOf(CheckState::late, std::nullopt, nullptr),
         "[tolv] nightly backup late on node7: the last run failed: exit status 3"},
        {documentOf(CheckState::up, CheckState::failed, &failed, "recovery"),
         "[tolv] nightly backup recovered (up) on node7"},
    };
    for (const auto& expected : cases)
        EXPECT_EQ(alertSubject(expected.document), expected.subject);
}

TEST(AlertDocument, MailHasHeadersMessageIdAndTheFields) {
    const servlet::Run run = failedRun();
    Channel channel;
    channel.kind = Channel::Kind::smtp;
    channel.url = "smtp://user:hush@mail:25";
    channel.from = "tolv@example.org";
    channel.to = {"a@example.org", "b@example.org"};
    const std::string mail = mailMessage(channel, documentOf(CheckState::failed, CheckState::up, &run));
    EXPECT_THAT(mail, HasSubstr("From: tolv@example.org\r\n"));
    EXPECT_THAT(mail, HasSubstr("To: a@example.org, b@example.org\r\n"));
    EXPECT_THAT(mail, HasSubstr("Message-ID: <abc123@tolv>\r\n"));
    EXPECT_THAT(mail, HasSubstr("\r\n\r\nkind: alert\r\n"));
    EXPECT_THAT(mail, HasSubstr("exitStatus: 3\r\n"));
    EXPECT_THAT(mail, HasSubstr("  stderr: disk full\r\n"));
    EXPECT_THAT(mail, Not(HasSubstr("hush")));
}

TEST(AlertDocument, AlertmanagerAlertsFireAndRecoveriesResolveTheSameLabels) {
    const servlet::Run run = failedRun();
    const AlertJson fired = AlertJson::parse(
        alertmanagerBody(documentOf(CheckState::failed, CheckState::up, &run)));
    ASSERT_EQ(fired.size(), 1u);
    const AlertJson labels = {{"alertname", "TolvJobFailed"},
                              {"tolv_host", "node7"},
                              {"tolv_name", "nightly backup"},
                              {"severity", "critical"}};
    EXPECT_EQ(fired[0]["labels"], labels);
    EXPECT_FALSE(fired[0].contains("endsAt"));
    EXPECT_EQ(fired[0]["startsAt"], "2024-06-10T08:15:00+02:00") << "the alert's time";
    const AlertJson& annotations = fired[0]["annotations"];
    EXPECT_EQ(annotations["reason"], "the last run failed: exit status 3");
    EXPECT_EQ(annotations["summary"], "[tolv] nightly backup failed on node7: exit 3");
    EXPECT_EQ(annotations["url"], "http://h:1/jobs/node7/nightly%20backup/4711");
    EXPECT_EQ(annotations["jobId"], "4711");
    EXPECT_EQ(fired[0]["generatorURL"], "http://h:1/jobs/node7/nightly%20backup/4711");

    AlertJson recovery = documentOf(CheckState::up, CheckState::failed, &run, "recovery");
    recovery["alertedState"] = "failed";
    const AlertJson resolved = AlertJson::parse(alertmanagerBody(recovery));
    EXPECT_EQ(resolved[0]["labels"], labels);
    EXPECT_TRUE(resolved[0]["endsAt"].is_string());
    EXPECT_FALSE(resolved[0].contains("startsAt"));

    // failed, then lost: the lost alert fires and the failed one is resolved.
    AlertJson worse = documentOf(CheckState::lost, CheckState::failed, &run);
    worse["alertedState"] = "failed";
    const AlertJson both = AlertJson::parse(alertmanagerBody(worse));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["labels"]["alertname"], "TolvJobLost");
    EXPECT_FALSE(both[0].contains("endsAt"));
    EXPECT_EQ(both[1]["labels"], labels);
    EXPECT_TRUE(both[1]["endsAt"].is_string());
}

// Each alerted state has its name and severity; without a run the name's page is the address.
TEST(AlertDocument, AlertmanagerNamesAndSeveritiesOfEachState) {
    const servlet::Run run = failedRun();
    const struct {
        CheckState state;
        const servlet::Run* run;
        const char* alertname;
        const char* severity;
    } cases[] = {
        {CheckState::failed, &run, "TolvJobFailed", "critical"},
        {CheckState::lost, &run, "TolvJobLost", "critical"},
        {CheckState::late, nullptr, "TolvJobLate", "warning"},
        {CheckState::overdue, &run, "TolvJobOverdue", "warning"},
    };
    for (const auto& expected : cases) {
        const AlertJson alert =
            AlertJson::parse(alertmanagerBody(documentOf(expected.state, CheckState::up, expected.run)))[0];
        const char* state = checkStateName(expected.state);
        EXPECT_EQ(alert["labels"]["alertname"], expected.alertname) << state;
        EXPECT_EQ(alert["labels"]["severity"], expected.severity) << state;
        EXPECT_EQ(alert["labels"].size(), 4u) << state << ": " << alert["labels"].dump();
    }
    const AlertJson runless =
        AlertJson::parse(alertmanagerBody(documentOf(CheckState::late, std::nullopt, nullptr)))[0];
    EXPECT_EQ(runless["annotations"]["url"], "http://h:1/names/node7/nightly%20backup");
    EXPECT_FALSE(runless.contains("generatorURL"));
    EXPECT_FALSE(runless["annotations"].contains("jobId"));

    // A document stored by an older servlet, without the name's page.
    AlertJson older = documentOf(CheckState::late, std::nullopt, nullptr);
    older.erase("nameUrl");
    EXPECT_FALSE(AlertJson::parse(alertmanagerBody(older))[0]["annotations"].contains("url"));
}

TEST(AlertDocument, WebhookSignatureIsHmacSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AlertDocument, RetriesBackOffFromSecondsToAnHour) {
    using std::chrono::milliseconds;
    const struct {
        int attempts;
        long long delay;
    } cases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {11, 2048000}, {12, 3600000}, {40, 3600000}};
    for (const auto& expected : cases)
        EXPECT_EQ(retryDelay(expected.attempts), milliseconds(expected.delay)) << expected.attempts;
}

TEST(AlertDocument, StatesThatAlertAndThatRecover) {
    const struct {
        CheckState state;
        bool alerts, recovers;
    } cases[] = {
        {CheckState::failed, true, false},  {CheckState::lost, true, false},
        {CheckState::late, true, false},    {CheckState::overdue, true, false},
        {CheckState::up, false, true},      {CheckState::running, false, true},
        {CheckState::fresh, false, false},
    };
    for (const auto& expected : cases) {
        EXPECT_EQ(alerting(expected.state), expected.alerts) << checkStateName(expected.state);
        EXPECT_EQ(recovering(expected.state), expected.recovers) << checkStateName(expected.state);
    }
}

} // namespace
} // namespace vrk::servlet
