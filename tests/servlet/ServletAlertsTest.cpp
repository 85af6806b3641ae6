// Alerts end to end: a real tolv-servlet evaluating its checks every second, delivering to real
// receivers on loopback (a webhook receiver of the tests' own, aiosmtpd, Alertmanager).
#include "AlertReceivers.h"
#include "Loopback.h"
#include "ServletProcess.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The first test searches the servlet's answers and its log for these two values, so they must be
// distinctive enough not to turn up there by chance.
const char* const hookSecret = "hook-secret-0x5eed";
const char* const mailPassword = "mail-pw-0x5eed";

// Unix time in seconds as text, the form the rows use; a negative offset lies in the past.
std::string now(int offset = 0) {
    return std::to_string(std::time(nullptr) + offset);
}

// The three NULLs stand where endRow puts the end time, the closing text and the return code. A
// row with them empty is a run that has started and not ended. The last value is the time of the
// row itself.
std::string startRow(const std::string& name, const std::string& jobId, int startedAgo = 0) {
    return "INSERT into quibJobExOutStandardInfo VALUES ('node7'," + tolv::test::sqlLiteral(name) + "," +
           tolv::test::sqlLiteral(jobId) + ",'c1','/usr/bin/backup','alice'," + tolv::test::sqlLiteral(now(-startedAgo)) +
           ",NULL,NULL,NULL," + tolv::test::sqlLiteral(now()) + ")";
}

// The start is fixed at 60 seconds ago. A start row for the same run should use startedAgo = 60,
// as finishedRun does, so that both rows agree and the duration comes out as 60.
std::string endRow(const std::string& name, const std::string& jobId, int retCode) {
    return "INSERT into quibJobExOutStandardInfo VALUES ('node7'," + tolv::test::sqlLiteral(name) + "," +
           tolv::test::sqlLiteral(jobId) + ",'c1','/usr/bin/backup','alice'," + tolv::test::sqlLiteral(now(-60)) + "," +
           tolv::test::sqlLiteral(now()) + ",'done'," + tolv::test::sqlLiteral(std::to_string(retCode)) + "," + tolv::test::sqlLiteral(now()) + ")";
}

std::string outputRow(const std::string& name, const std::string& jobId, int line,
                      const std::string& text) {
    return "INSERT into quibJobExOutMessage VALUES ('node7'," + tolv::test::sqlLiteral(name) + "," +
           tolv::test::sqlLiteral(jobId) + ",'stdout'," + tolv::test::sqlLiteral(std::to_string(line)) + "," + tolv::test::sqlLiteral(text) +
           "," + tolv::test::sqlLiteral(now()) + ")";
}

// All rows travel in one request, as repeated insert parameters. The ASSERT ends only this
// function: after a refused insert the test is marked as failed, but the calling code goes on.
void insert(const ServletProcess& servlet, long long producer, const std::vector<std::string>& rows) {
    Params params = {{"producerId", std::to_string(producer)}};
    for (const std::string& row : rows)
        params.emplace_back("insert", row);
    const HttpReply reply = call(servlet, "insert", params);
    ASSERT_EQ(reply.status, 200) << reply.body;
}

// A finished run of `name`: its start and end rows (and output lines) from a producer of its own.
void finishedRun(const ServletProcess& servlet, const std::string& name, const std::string& jobId,
                 int retCode, const std::vector<std::string>& output = {}) {
    const long long info = registerProducer(servlet, "quibJobExOutStandardInfo", "");
    if (!output.empty()) {
        const long long messages = registerProducer(servlet, "quibJobExOutMessage", "");
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < output.size(); ++i)
            rows.push_back(outputRow(name, jobId, static_cast<int>(i + 1), output[i]));
        insert(servlet, messages, rows);
    }
    // The end row goes in after the output lines. The servlet evaluates every second and may raise
    // the alert as soon as it sees the end, and lines arriving later could then be absent from the
    // alert's output.
    insert(servlet, info, {startRow(name, jobId, 60), endRow(name, jobId, retCode)});
}

// Gives null when the request fails or the status is not 200, and a discarded value, not an
// exception, when the body is no JSON. Neither is an object or an array, so polling callers test
// the type before they index.
json getJson(const ServletProcess& servlet, const std::string& path) {
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_read_timeout(10, 0);
    const auto result = client.Get(path.c_str());
    if (!result || result->status != 200)
        return nullptr;
    return json::parse(result->body, nullptr, false);
}

// Returns the body whatever the status is, and an empty string when there was no response at all.
std::string getText(const ServletProcess& servlet, const std::string& path) {
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_read_timeout(10, 0);
    const auto result = client.Get(path.c_str());
    return result ? result->body : "";
}

// A file that does not exist yet reads as empty text, so waits on a log can begin before the
// servlet has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calls that carry `kind` for `name`, and their distinct ids.
std::vector<WebhookCall> callsFor(const std::vector<WebhookCall>& calls, const std::string& name,
                                  const std::string& kind = "alert") {
    std::vector<WebhookCall> out;
    for (const WebhookCall& call : calls) {
        // The is_object test comes first because indexing any other JSON value with a key throws.
        // A call whose body was no JSON object is passed over.
        if (call.document.is_object() && call.document["name"] == name &&
            call.document["kind"] == kind)
            out.push_back(call);
    }
    return out;
}

// A retry repeats the document and with it the id, so the size of this set counts distinct alerts
// and recoveries, while the number of calls counts attempts. The documents must be objects, since
// value() throws on anything else.
std::set<std::string> idsOf(const std::vector<WebhookCall>& calls) {
    std::set<std::string> ids;
    for (const WebhookCall& call : calls)
        ids.insert(call.document.value("id", ""));
    return ids;
}

// The channel part of a checks file. A check refers to it by the name hook, and the secret is the
// one the receiver is given for testing signatures.
std::string hookChannel(const std::string& url) {
    return "[[channel]]\nname = \"hook\"\nwebhook = \"" + url + "\"\nsecret = \"" + hookSecret +
           "\"\n";
}

// With one evaluation per second, the fixed sleeps of 2.5 and 3 seconds in the tests span at least
// two evaluations. A longer interval here would make the checks that nothing more is sent
// meaningless.
std::vector<std::string> servletArguments(const std::string& db, const std::string& checks) {
    return {"--db", db, "--checks", checks, "--check-interval", "1"};
}

// The Alertmanager alerts with the labels of `name`.
std::vector<json> managerAlerts(const AlertmanagerReceiver& manager, const std::string& name) {
    std::vector<json> out;
    const json alerts = manager.alerts();
    // An answer that is no array counts as no alerts, so a surrounding waitUntil simply tries
    // again.
    if (!alerts.is_array())
        return out;
    for (const json& alert : alerts) {
        if (alert["labels"].value("tolv_name", "") == name)
            out.push_back(alert);
    }
    return out;
}

TEST(ServletAlerts, AFailedRunAlertsEveryChannelOnceAndTheNextGoodRunRecovers) {
    TempDir dir;
    // The second argument is the number of calls the receiver refuses before it accepts: 1 here to
    // force a retry, 0 in the other tests.
    WebhookReceiver hook(hookSecret, 1);
    SmtpReceiver mail(dir.path());
    AlertmanagerReceiver manager(dir.path());
    // Alertmanager has to answer before the servlet starts; otherwise a slow start could look like
    // a failed delivery later on.
    ASSERT_TRUE(manager.alerts().is_array()) << readFile(dir.path() + "/alertmanager.log");
    const std::string checks = dir.path() + "/checks.toml";
    const std::string mailUrl =
        "smtp://tolv:" + std::string(mailPassword) + "@127.0.0.1:" + std::to_string(mail.port());
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the servlet is started and reads it.
    std::ofstream(checks) << hookChannel(hook.url())
                          << "[[channel]]\nname = \"mail\"\nsmtp = \"smtp://127.0.0.1:"
                          << mail.port() << "\"\nfrom = \"tolv@example.org\"\n"
                          << "to = [\"ops@example.org\"]\n"
                          << "[[channel]]\nname = \"mail-tls\"\nsmtp = \"" << mailUrl
                          << "\"\nfrom = \"tolv@example.org\"\nto = [\"ops@example.org\"]\n"
                          << "[[channel]]\nname = \"am\"\nalertmanager = \"" << manager.url()
                          << "\"\n[[check]]\nname = \"nightly-backup\"\ntimezone = \"Europe/Berlin\"\n"
                          << "channels = [\"hook\", \"mail\", \"mail-tls\", \"am\"]\n";
    const std::string log = dir.path() + "/servlet.log";
    ServletProcess servlet(servletArguments(dir.path() + "/servlet.db", checks), log);
    ASSERT_TRUE(servlet.started());

    // The good run must be evaluated on its own before the bad one arrives. The alert reports a
    // change, and its previousState can be "up" only if that state was recorded earlier.
    finishedRun(servlet, "nightly-backup", "j1", 0);
    std::this_thread::sleep_for(2500ms); // seen up first
    finishedRun(servlet, "nightly-backup", "j2", 3, {"copying /srv", "disk full"});

    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 1; })) << readFile(log);
    // calls() also holds the refused attempt, so the one accepted delivery goes with two calls.
    const std::vector<WebhookCall> attempts = hook.calls();
    ASSERT_EQ(attempts.size(), 2u) << "a 500 to the first attempt, then one retry";
    EXPECT_EQ(attempts[0].body, attempts[1].body) << "every attempt sends the same document";
    EXPECT_TRUE(attempts[0].signatureValid && attempts[1].signatureValid) << attempts[0].signature;
    const json alert = attempts[1].document;
    EXPECT_EQ(alert["kind"], "alert");
    EXPECT_EQ(alert["host"], "node7");
    EXPECT_EQ(alert["name"], "nightly-backup");
    EXPECT_EQ(alert["check"], "nightly-backup");
    EXPECT_EQ(alert["state"], "failed");
    EXPECT_EQ(alert["previousState"], "up");
    EXPECT_EQ(alert["jobId"], "j2");
    EXPECT_EQ(alert["exitStatus"], 3);
    // From the rows themselves: the end is written as now and the start as 60 seconds before.
    EXPECT_EQ(alert["duration"], 60);
    // Each line carries its stream as a prefix, in the order of the line numbers.
    EXPECT_EQ(alert["output"], json({"stdout: copying /srv", "stdout: disk full"}));
    // The time must have a numeric offset, such as +01:00; a time ending in Z does not match.
    EXPECT_TRUE(std::regex_match(alert["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << alert["time"];
    EXPECT_EQ(alert["url"], "http://127.0.0.1:" + std::to_string(servlet.port()) +
                                "/jobs/node7/nightly-backup/j2");
    EXPECT_NE(alert["reason"].get<std::string>().find("exit status 3"), std::string::npos)
        << alert["reason"];

    // The channels mail and mail-tls point at the same server, so exactly one message also shows
    // that the second of them has delivered nothing.
    ASSERT_TRUE(waitUntil([&] { return mail.messages().size() == 1; })) << readFile(log);
    const std::string message = mail.messages()[0];
    EXPECT_NE(message.find("Subject: [tolv] nightly-backup failed on node7: exit 3"),
              std::string::npos) << message;
    // The Message-ID is built from the alert's id, which ties the mail to the same alert the
    // webhook received.
    EXPECT_NE(message.find("Message-ID: <" + alert["id"].get<std::string>() + "@tolv>"),
              std::string::npos) << message;
    EXPECT_NE(message.find("jobId: j2"), std::string::npos) << message;
    EXPECT_NE(message.find("disk full"), std::string::npos) << message;
    EXPECT_NE(message.find("X-Rcpt: ops@example.org"), std::string::npos) << message;

    ASSERT_TRUE(waitUntil([&] { return managerAlerts(manager, "nightly-backup").size() == 1; }))
        << readFile(log);
    const json fired = managerAlerts(manager, "nightly-backup")[0];
    // The labels are compared as a whole, so an extra one fails the test. Alertmanager identifies
    // an alert by its labels: a job id among them would make every run a new alert that the
    // recovery could not resolve, which is why it is an annotation.
    const json labels = {{"alertname", "TolvJobFailed"},
                         {"severity", "critical"},
                         {"tolv_host", "node7"},
                         {"tolv_name", "nightly-backup"}};
    EXPECT_EQ(fired["labels"], labels);
    EXPECT_EQ(fired["status"]["state"], "active");
    EXPECT_EQ(fired["annotations"]["jobId"], "j2");
    EXPECT_EQ(fired["annotations"]["url"], alert["url"]);
    EXPECT_EQ(fired["annotations"]["reason"], alert["reason"]);
    EXPECT_EQ(fired["generatorURL"], alert["url"]);
    // Alertmanager shows the start with the alert's offset and to the millisecond.
    EXPECT_EQ(std::regex_replace(fired["startsAt"].get<std::string>(), std::regex(R"(\.\d+)"), ""),
              alert["time"]) << "the alert's time";

    finishedRun(servlet, "nightly-backup", "j3", 0);
    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 2; })) << readFile(log);
    const json recovery = hook.accepted()[1].document;
    EXPECT_EQ(recovery["kind"], "recovery");
    EXPECT_EQ(recovery["state"], "up");
    EXPECT_EQ(recovery["previousState"], "failed");
    // A recovery is a record of its own with its own id, not an update of the alert it ends.
    EXPECT_NE(recovery["id"], alert["id"]);
    ASSERT_TRUE(waitUntil([&] { return mail.messages().size() == 2; }));
    EXPECT_NE(mail.messages()[1].find("Subject: [tolv] nightly-backup recovered (up) on node7"),
              std::string::npos) << mail.messages()[1];
    // Resolved: Alertmanager no longer lists the alert as firing.
    EXPECT_TRUE(waitUntil([&] {
        // An alert still counts as firing while it is active and its end lies after its last
        // update. The times are compared as text, which follows their order because both are
        // written in the same format. An empty list passes as well.
        for (const json& shown : managerAlerts(manager, "nightly-backup")) {
            if (shown["status"]["state"] == "active" && shown["endsAt"] > shown["updatedAt"])
                return false;
        }
        return true;
    })) << managerAlerts(manager, "nightly-backup").front().dump();

    // Exactly one alert and one recovery per channel, however long it goes on.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(hook.accepted().size(), 2u);
    // The receiver has seen three calls by now, the refused one, its retry and the recovery, but
    // the first two share an id, which leaves two.
    EXPECT_EQ(idsOf(hook.calls()).size(), 2u);
    EXPECT_EQ(mail.messages().size(), 2u);

    // The list is newest first and limit=1 cuts it after the recovery. Its `next` value, passed
    // back as `before`, leads to the older alert, and a null `next` there marks the end of the
    // list.
    const json listed = getJson(servlet, "/api/v1/alerts?limit=1");
    ASSERT_TRUE(listed.is_object());
    ASSERT_EQ(listed["alerts"].size(), 1u);
    EXPECT_EQ(listed["alerts"][0]["kind"], "recovery");
    ASSERT_TRUE(listed["next"].is_string());
    const json older = getJson(servlet, "/api/v1/alerts?before=" + listed["next"].get<std::string>());
    ASSERT_EQ(older["alerts"].size(), 1u);
    EXPECT_EQ(older["alerts"][0]["id"], alert["id"]);
    EXPECT_TRUE(older["next"].is_null());
    // Keyed by channel name so that the checks do not depend on the order in which the deliveries
    // are listed.
    std::map<std::string, json> deliveries;
    for (const json& delivery : older["alerts"][0]["deliveries"])
        deliveries[delivery["channel"]] = delivery;
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries["hook"]["attempts"], 2);
    EXPECT_EQ(deliveries["hook"]["state"], "delivered");
    EXPECT_TRUE(deliveries["hook"]["delivered"].is_string());
    EXPECT_EQ(deliveries["mail"]["attempts"], 1);
    EXPECT_EQ(deliveries["am"]["state"], "delivered");
    // A password in an smtp:// URL is sent only over STARTTLS, which this server does not offer.
    EXPECT_EQ(deliveries["mail-tls"]["state"], "pending");
    EXPECT_TRUE(deliveries["mail-tls"]["lastError"].is_string()) << deliveries["mail-tls"];
    // A plain client is used here because getJson turns every status but 200 into null and could
    // not tell a 400 from a failed connection.
    httplib::Client client("127.0.0.1", servlet.port());
    const auto foreign = client.Get("/api/v1/alerts?before=abc");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 400);
    // Comparing with an empty array also catches a failed request, which would give null here.
    EXPECT_EQ(getJson(servlet, "/api/v1/alerts?delivery=undelivered")["alerts"], json::array())
        << "a pending delivery is not undelivered";
    const auto unknown = client.Get("/api/v1/alerts?delivery=pending");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);

    const std::string metrics = getText(servlet, "/metrics");
    // The counter goes by attempts and not by alerts: the hook's refused first try counts once as
    // failed, and the alert and the recovery make two delivered.
    EXPECT_NE(metrics.find("tolv_alerts_total{channel=\"hook\",result=\"failed\"} 1"),
              std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tolv_alerts_total{channel=\"hook\",result=\"delivered\"} 2"),
              std::string::npos);
    EXPECT_NE(metrics.find("tolv_alerts_total{channel=\"mail\",result=\"delivered\"} 2"),
              std::string::npos);
    // Gathers what the servlet shows over HTTP about alerts and checks, its metrics and its log
    // into one text, so that a single search covers them all.
    const std::string everything = getText(servlet, "/api/v1/alerts") + getText(servlet, "/api/v1/checks") +
                                   metrics + readFile(log);
    EXPECT_EQ(everything.find(hookSecret), std::string::npos) << "no secret shown or logged";
    EXPECT_EQ(everything.find(mailPassword), std::string::npos) << "no password shown or logged";
}

// One alert per change into each bad state the clock brings, and none twice.
TEST(ServletAlerts, LostLateAndOverdueRunsAlertOnceEach) {
    TempDir dir;
    WebhookReceiver hook(hookSecret, 0);
    const std::string checks = dir.path() + "/checks.toml";
    // Three ways to a bad state: late-job never gets a run and becomes late by the clock alone,
    // overdue-job passes its 2 s limit, and lost-job has no entry of its own and is covered by the
    // "*" check.
    std::ofstream(checks) << hookChannel(hook.url())
                          << "[[check]]\nname = \"late-job\"\nevery = \"2s\"\ngrace = \"1s\"\n"
                             "channels = [\"hook\"]\n"
                             "[[check]]\nname = \"overdue-job\"\nmax_runtime = \"2s\"\n"
                             "channels = [\"hook\"]\n"
                             "[[check]]\nname = \"*\"\nchannels = [\"hook\"]\n";
    const std::string log = dir.path() + "/servlet.log";
    ServletProcess servlet(servletArguments(dir.path() + "/servlet.db", checks), log);
    ASSERT_TRUE(servlet.started());
    // The lost run's producer says nothing after its start: its 1 s lease runs out.
    const long long shortLease = registerProducer(servlet, "quibJobExOutStandardInfo", "", "", 1000);
    insert(servlet, shortLease, {startRow("lost-job", "l1")});
    // This producer keeps the default lease, so its run stays alive and becomes overdue instead of
    // lost.
    const long long alive = registerProducer(servlet, "quibJobExOutStandardInfo", "");
    insert(servlet, alive, {startRow("overdue-job", "o1")});

    const struct {
        const char* name;
        const char* state;
        const char* reasonHolds;
    } cases[] = {
        {"lost-job", "lost", ""},
        {"late-job", "late", ""},
        {"overdue-job", "overdue", ""},
    };
    // Waits until each name has at least one alert. The sleep that follows leaves time for a
    // duplicate to arrive, and the loop after it then demands exactly one.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& expected : cases) {
            if (callsFor(hook.accepted(), expected.name).empty())
                return false;
        }
        return true;
    })) << readFile(log);
    std::this_thread::sleep_for(3s);
    for (const auto& expected : cases) {
        const std::vector<WebhookCall> alerts = callsFor(hook.accepted(), expected.name);
        ASSERT_EQ(alerts.size(), 1u) << expected.name;
        EXPECT_EQ(alerts[0].document["state"], expected.state) << expected.name;
        EXPECT_TRUE(alerts[0].signatureValid);
        EXPECT_FALSE(alerts[0].document["reason"].get<std::string>().empty());
    }
    EXPECT_EQ(callsFor(hook.accepted(), "late-job")[0].document["jobId"], nullptr)
        << "a name late before its first run has no run";
    EXPECT_EQ(callsFor(hook.accepted(), "lost-job")[0].document["jobId"], "l1");
    // A lost run that ends after all recovers the episode.
    finishedRun(servlet, "lost-job", "l1", 0);
    // callsFor looks for alerts unless told otherwise, so the kind has to be given to find the
    // recovery.
    ASSERT_TRUE(waitUntil([&] { return !callsFor(hook.accepted(), "lost-job", "recovery").empty(); }))
        << readFile(log);
    EXPECT_EQ(callsFor(hook.accepted(), "lost-job", "recovery")[0].document["previousState"], "lost");
}

TEST(ServletAlerts, FailuresBeforeAlertWaitsForThatManyFailedRunsInARow) {
    TempDir dir;
    WebhookReceiver hook(hookSecret, 0);
    const std::string checks = dir.path() + "/checks.toml";
    std::ofstream(checks) << hookChannel(hook.url())
                          << "[[check]]\nname = \"flaky\"\nfailures_before_alert = 2\n"
                             "channels = [\"hook\"]\n";
    const std::string log = dir.path() + "/servlet.log";
    ServletProcess servlet(servletArguments(dir.path() + "/servlet.db", checks), log);
    ASSERT_TRUE(servlet.started());
    finishedRun(servlet, "flaky", "f1", 1);
    // That no alert comes can be seen only by waiting through several evaluations.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(hook.calls().empty()) << "one failure of two: no alert yet";
    finishedRun(servlet, "flaky", "f2", 2);
    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 1; })) << readFile(log);
    EXPECT_EQ(hook.accepted()[0].document["state"], "failed");
    // The alert is about the run that reached the limit: f2 with status 2, not f1 with status 1.
    EXPECT_EQ(hook.accepted()[0].document["jobId"], "f2");
    EXPECT_EQ(hook.accepted()[0].document["exitStatus"], 2);
    // A good run, then a single failure again: a recovery, and no alert for the one failure.
    finishedRun(servlet, "flaky", "f3", 0);
    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 2; })) << readFile(log);
    EXPECT_EQ(hook.accepted()[1].document["kind"], "recovery");
    // The good run f3 has set the count back to zero, so f4 is the first failure of a new row and
    // stays below the limit of two.
    finishedRun(servlet, "flaky", "f4", 1);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(hook.accepted().size(), 2u);
}

// The alert is in the database before its delivery: a servlet killed while its receiver is down
// delivers it once after its restart, and a restart does not alert a recorded state again.
TEST(ServletAlerts, AServletKilledBeforeTheDeliveryDeliversOnceAfterItsRestart) {
    TempDir dir;
    // Nothing listens on this port yet, so the first servlet's deliveries fail. The receiver
    // started later takes the same port, and the URL in the checks file stays valid without a
    // change.
    const int port = tolv::test::freeLoopbackPort();
    const std::string checks = dir.path() + "/checks.toml";
    std::ofstream(checks) << hookChannel("http://127.0.0.1:" + std::to_string(port) + "/hook")
                          << "[[check]]\nname = \"nightly-backup\"\nchannels = [\"hook\"]\n";
    const std::string db = dir.path() + "/servlet.db";
    std::string id;
    {
        ServletProcess servlet(servletArguments(db, checks), dir.path() + "/first.log");
        ASSERT_TRUE(servlet.started());
        finishedRun(servlet, "nightly-backup", "k1", 4);
        // Waits for a recorded attempt and not just for the alert, so that the kill comes after a
        // delivery has been tried and has failed. The id is kept for comparison after the restart.
        ASSERT_TRUE(waitUntil([&] {
            const json listed = getJson(servlet, "/api/v1/alerts");
            if (!listed.is_object() || listed["alerts"].empty())
                return false;
            id = listed["alerts"][0]["id"];
            return listed["alerts"][0]["deliveries"][0]["attempts"] >= 1;
        })) << readFile(dir.path() + "/first.log");
        const json listed = getJson(servlet, "/api/v1/alerts");
        EXPECT_EQ(listed["alerts"][0]["deliveries"][0]["state"], "pending");
        EXPECT_TRUE(listed["alerts"][0]["deliveries"][0]["lastError"].is_string());
        // SIGKILL cannot be caught, so the servlet has no chance to save anything on the way out,
        // and what the next one knows must already be in the database. The status follows the
        // shell's convention: 128 + 9 = 137.
        EXPECT_EQ(servlet.stop(SIGKILL), 128 + SIGKILL);
    }
    WebhookReceiver hook(hookSecret, 0, port);
    {
        ServletProcess servlet(servletArguments(db, checks), dir.path() + "/second.log");
        ASSERT_TRUE(servlet.started());
        ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 1; }))
            << readFile(dir.path() + "/second.log");
        // The same id shows that the recorded alert was delivered, not a new one raised for the
        // same failure after the restart.
        EXPECT_EQ(hook.accepted()[0].document["id"], id);
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(hook.calls().size(), 1u) << "delivered once";
        EXPECT_EQ(getJson(servlet, "/api/v1/alerts")["alerts"].size(), 1u) << "no second alert";
    }
    ServletProcess third(servletArguments(db, checks), dir.path() + "/third.log");
    ASSERT_TRUE(third.started());
    // The third servlet starts with the failed state and a finished delivery in the database; the
    // wait gives it time to evaluate, and the receiver's count must stay at one.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(hook.calls().size(), 1u) << "the recorded state is no change after a restart";
}

TEST(ServletAlerts, SighupReloadsTheChecksFileAndKeepsTheOldOneWhenTheNewIsBad) {
    TempDir dir;
    WebhookReceiver hook(hookSecret, 0);
    const std::string checks = dir.path() + "/checks.toml";
    // The check has no channels at first, so an alert arriving at the hook later can come only
    // from the reloaded file.
    std::ofstream(checks) << hookChannel(hook.url()) << "[[check]]\nname = \"a\"\n";
    const std::string log = dir.path() + "/servlet.log";
    ServletProcess servlet(servletArguments(dir.path() + "/servlet.db", checks), log);
    ASSERT_TRUE(servlet.started());

    // The faulty schedule stands on the third line of the new file, which is the position the log
    // is searched for below.
    std::ofstream(checks) << "[[check]]\nname = \"a\"\nschedule = \"not cron\"\n";
    kill(servlet.pid(), SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("checks file refused") != std::string::npos; }));
    EXPECT_NE(readFile(log).find(checks + ":3"), std::string::npos) << readFile(log);

    std::ofstream(checks) << hookChannel(hook.url())
                          << "[[check]]\nname = \"a\"\nchannels = [\"hook\"]\n";
    kill(servlet.pid(), SIGHUP);
    // The run is sent only after the log confirms the reload, so that it is judged by the new file
    // and its channel.
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("reloaded: 1 checks, 1 channels") != std::string::npos; }))
        << readFile(log);
    finishedRun(servlet, "a", "r1", 5);
    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 1; })) << readFile(log);
    EXPECT_EQ(hook.accepted()[0].document["state"], "failed");
}

// Three servlets on one PostgreSQL database: one evaluates and delivers, and when it dies another
// takes over without alerting a recorded state again.
TEST(ServletAlertsShared, ThreeServletsDeliverEachAlertOnceAlsoWhenTheEvaluatingOneDies) {
    TempDir dir;
    TestDatabase database(Backend::postgresql, dir.path());
    WebhookReceiver hook(hookSecret, 0);
    const std::string checks = dir.path() + "/checks.toml";
    std::ofstream(checks) << hookChannel(hook.url()) << "[[check]]\nname = \"*\"\nchannels = [\"hook\"]\n";
    std::vector<std::unique_ptr<ServletProcess>> servlets;
    std::vector<std::string> logs;
    for (int i = 0; i < 3; ++i) {
        logs.push_back(dir.path() + "/servlet" + std::to_string(i) + ".log");
        servlets.push_back(std::make_unique<ServletProcess>(
            servletArguments(database.location(), checks), logs.back()));
        ASSERT_TRUE(servlets.back()->started());
    }
    // Finds the servlets whose log says that they evaluate. A killed servlet's log still holds
    // that line, so entries whose pointer has been reset are skipped.
    const auto evaluating = [&] {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < logs.size(); ++i) {
            if (servlets[i] && readFile(logs[i]).find("this servlet evaluates") != std::string::npos)
                found.push_back(i);
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return evaluating().size() == 1; }));
    const std::size_t first = evaluating()[0];
    // The run is reported to a servlet that does not evaluate, for instance number 0 when number 2
    // does, so the evaluating one must learn of it through the shared database.
    finishedRun(*servlets[(first + 1) % 3], "before", "b1", 1);
    ASSERT_TRUE(waitUntil([&] { return hook.accepted().size() == 1; }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(hook.calls().size(), 1u) << "one alert in all, not one per servlet";

    EXPECT_EQ(servlets[first]->stop(SIGKILL), 128 + SIGKILL);
    // Without the reset, evaluating() would go on counting the dead servlet from its old log.
    servlets[first].reset();
    const std::size_t survivor = (first + 1) % 3;
    finishedRun(*servlets[survivor], "after", "a1", 2);
    // The limit is a longer 15 s because another servlet must first take over the evaluation
    // before this run can raise an alert.
    ASSERT_TRUE(waitUntil([&] { return callsFor(hook.accepted(), "after").size() == 1; }, 15s));
    ASSERT_EQ(evaluating().size(), 1u) << "another servlet took over";
    EXPECT_NE(evaluating()[0], first);
    std::this_thread::sleep_for(3s);
    // Counted over calls() and not accepted(), so that repeated attempts would show up too.
    EXPECT_EQ(callsFor(hook.calls(), "after").size(), 1u);
    EXPECT_EQ(callsFor(hook.calls(), "before").size(), 1u) << "a recorded state is not alerted again";
    EXPECT_EQ(idsOf(hook.calls()).size(), 2u);
}

} // namespace
} // namespace tolv::test
