// The recorder, the alert log and the delivery worker over a real store of either kind: which
// changes alert, a restart that sees the recorded states, retries, giving up, re-sends of the
// alerts that hold, one recording servlet per database.
#include "AlertReceivers.h"
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "alerts/AlertRecorder.h"
#include "alerts/Dispatcher.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"

#include <gmock/gmock.h>

#include <ctime>
#include <mutex>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

std::string endRow(const std::string& name, const std::string& id, long long start,
                   const std::string& code) {
    return "INSERT into quibJobExOutStandardInfo VALUES ('db'," + tolv::test::sqlLiteral(name) + "," + tolv::test::sqlLiteral(id) +
           ",'node1','/bin/job','alice'," + tolv::test::sqlLiteral(std::to_string(start)) + "," +
           tolv::test::sqlLiteral(std::to_string(start + 10)) + ",'exited'," + tolv::test::sqlLiteral(code) + "," +
           tolv::test::sqlLiteral(std::to_string(start + 10)) + ")";
}

constexpr long long t0 = 1718000000;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Records what a dispatcher sends, from whichever thread, and answers `answer`.
struct Sent {
    std::function<SendResult(const Channel&)> answer = [](const Channel&) { return SendResult{true, ""}; };
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls; // channel, document

    Dispatcher::Send sender() {
        return [this](const Channel& channel, const std::string& document, std::chrono::milliseconds) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(channel.name, document);
            return answer(channel);
        };
    }
    std::vector<std::string> channels() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& call : calls)
            out.push_back(call.first);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
};

const char* const checksText = "[[channel]]\nname = \"a\"\nwebhook = \"http://127.0.0.1:1/a\"\n"
                               "[[channel]]\nname = \"b\"\nwebhook = \"http://127.0.0.1:1/b\"\n"
                               "[[check]]\nname = \"quiet\"\n"
                               "[[check]]\nname = \"*\"\nchannels = [\"a\", \"b\"]\n";

class AlertLogTest : public ::testing::TestWithParam<Backend> {
protected:
    std::unique_ptr<Store> openStore() {
        return std::make_unique<Store>(openBackend(database.location()),
                                       parseTableFile(shippedTables), QueryLimits());
    }
    void run(Store& on, const std::string& name, const std::string& id, const std::string& code) {
        const long long producer =
            on.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
        on.insert(caller, producer, {endRow(name, id, t0 + ++runs_ * 100, code)});
    }
    // One evaluation round through a recorder on `log`.
    void evaluate(Store& on, AlertLog& log) {
        AlertRecorder recorder(on, log, "http://h:1");
        Evaluator evaluator(on, checks, Seconds(3600), nullptr);
        evaluator.recordTo(recorder);
        evaluator.evaluateOnce();
    }
    std::vector<AlertView> alerts(AlertLog& log) { return log.alerts(std::nullopt, 100, AlertsListed::all); }

    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::shared_ptr<const CheckSet> checks =
        std::make_shared<CheckSet>(CheckSet::fromText(checksText, "checks.toml"));
    int runs_ = 0;
};

TEST_P(AlertLogTest, ChangesIntoBadStatesAlertEveryChannelAndRecoveriesFollowAlertsOnly) {
    auto store = openStore();
    auto log = store->openAlertLog();
    run(*store, "nightly", "r1", "0");
    run(*store, "quiet", "q1", "1"); // failed, but its check has no channel
    evaluate(*store, *log);
    EXPECT_TRUE(alerts(*log).empty()) << "up from the start, and a check without channels";

    run(*store, "nightly", "r2", "3");
    run(*store, "quiet", "q2", "0");
    evaluate(*store, *log);
    auto listed = alerts(*log);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].kind, "alert");
    EXPECT_EQ(listed[0].state, "failed");
    EXPECT_EQ(listed[0].name, "nightly");
    ASSERT_EQ(listed[0].deliveries.size(), 2u);
    EXPECT_EQ(listed[0].deliveries[0].channel, "a");
    EXPECT_EQ(listed[0].deliveries[1].channel, "b");
    EXPECT_EQ(listed[0].deliveries[0].state, "pending");
    EXPECT_THAT(listed[0].document, HasSubstr("\"jobId\":\"r2\""));

    evaluate(*store, *log);
    EXPECT_EQ(alerts(*log).size(), 1u) << "the same state again is no change";

    run(*store, "nightly", "r3", "0");
    evaluate(*store, *log);
    listed = alerts(*log);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, "recovery");
    EXPECT_EQ(listed[0].state, "up");
    EXPECT_THAT(listed[0].document, HasSubstr("\"alertedState\":\"failed\""));

    std::map<std::string, std::string> states;
    for (const RecordedCheck& check : log->checks())
        states[check.name] = check.state + "/" + check.alerted;
    EXPECT_EQ(states["nightly"], "up/");
    EXPECT_EQ(states["quiet"], "up/");
}

TEST_P(AlertLogTest, AReopenedStoreDoesNotAlertARecordedStateAgain) {
    {
        auto store = openStore();
        auto log = store->openAlertLog();
        run(*store, "nightly", "r1", "2");
        evaluate(*store, *log);
        ASSERT_EQ(alerts(*log).size(), 1u);
    }
    auto store = openStore();
    auto log = store->openAlertLog();
    evaluate(*store, *log);
    EXPECT_EQ(alerts(*log).size(), 1u);
    run(*store, "nightly", "r2", "0");
    evaluate(*store, *log);
    ASSERT_EQ(alerts(*log).size(), 2u);
    EXPECT_EQ(alerts(*log)[0].kind, "recovery") << "the episode alerted before the restart";
}

TEST_P(AlertLogTest, TheWorkerRetriesAFailedAttemptAndGivesUpOnAChannelThatIsGone) {
    auto store = openStore();
    auto log = store->openAlertLog();
    run(*store, "nightly", "r1", "1");
    evaluate(*store, *log);

    Metrics metrics;
    CounterFamily& outcomes = metrics.counterFamily("tolv_alerts_total", "x", {"channel", "result"});
    std::map<std::string, int> sent;
    std::shared_ptr<const CheckSet> inForce = checks;
    Dispatcher dispatcher(*log, [&] { return inForce; }, outcomes, nullptr,
                          [&](const Channel& channel, const std::string& document,
                              std::chrono::milliseconds timeout) {
                              EXPECT_EQ(timeout, std::chrono::seconds(10));
                              EXPECT_THAT(document, HasSubstr("\"state\":\"failed\""));
                              ++sent[channel.name];
                              return channel.name == "a" ? SendResult{true, ""}
                                                         : SendResult{false, "HTTP status 500"};
                          });
    EXPECT_EQ(dispatcher.deliverDue(), 2u);
    EXPECT_EQ(dispatcher.deliverDue(), 0u) << "b's retry is seconds away";
    auto deliveries = alerts(*log)[0].deliveries;
    EXPECT_EQ(deliveries[0].state, "delivered");
    EXPECT_EQ(deliveries[1].state, "pending");
    EXPECT_EQ(deliveries[1].attempts, 1);
    EXPECT_EQ(deliveries[1].lastError, "HTTP status 500");
    ASSERT_TRUE(deliveries[1].nextAttempt);
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(*deliveries[1].nextAttempt, now + 1000);
    EXPECT_LE(*deliveries[1].nextAttempt, now + 2100);

    // Channel b leaves the checks file: the delivery is given up at its next attempt.
    inForce = std::make_shared<CheckSet>(CheckSet::fromText(
        "[[channel]]\nname = \"a\"\nwebhook = \"http://127.0.0.1:1/a\"\n", "checks.toml"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(dispatcher.deliverDue(), 1u);
    deliveries = alerts(*log)[0].deliveries;
    EXPECT_EQ(deliveries[1].state, "undelivered");
    EXPECT_FALSE(log->nextDue());
    EXPECT_EQ(sent, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(outcomes.with({"a", "delivered"}).value(), 1u);
    EXPECT_EQ(outcomes.with({"b", "failed"}).value(), 1u);
    EXPECT_EQ(outcomes.with({"b", "undelivered"}).value(), 1u);
}

// A failed first attempt of an alert made more than a day before is the last: the delivery is
// undelivered, as is one whose next attempt would come after the day; a younger one is retried.
TEST_P(AlertLogTest, AFailedAttemptPastADayAfterTheAlertGivesTheDeliveryUp) {
    auto store = openStore();
    auto log = store->openAlertLog();
    ASSERT_TRUE(log->leading());
    using std::chrono::hours;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const struct {
        const char* name;
        milliseconds age;
        const char* state;
    } cases[] = {
        {"old", hours(25), "undelivered"},
        {"almost-a-day", hours(24) - seconds(1), "undelivered"}, // its retry would be 2 s away
        {"young", hours(23), "pending"},
    };
    const long long now = nowMs();
    for (const auto& c : cases) {
        RecordedChange change;
        change.check = {"db", c.name, "failed", "exit status 1", now - c.age.count(), "failed"};
        change.alert = NewAlert{std::string("id-") + c.name, "alert", "failed",
                                "{\"name\":\"" + std::string(c.name) + "\"}", {"a"}};
        log->record(change);
    }
    Metrics metrics;
    CounterFamily& outcomes = metrics.counterFamily("tolv_alerts_total", "x", {"channel", "result"});
    Sent sent;
    sent.answer = [](const Channel&) { return SendResult{false, "HTTP status 503"}; };
    Dispatcher dispatcher(*log, [&] { return checks; }, outcomes, nullptr, sent.sender());
    EXPECT_EQ(dispatcher.deliverDue(), 3u);
    EXPECT_EQ(dispatcher.deliverDue(), 0u) << "neither given-up delivery is tried again";
    std::map<std::string, DeliveryView> deliveries;
    for (const AlertView& alert : alerts(*log))
        deliveries[alert.name] = alert.deliveries.at(0);
    for (const auto& c : cases) {
        EXPECT_EQ(deliveries[c.name].state, c.state) << c.name;
        EXPECT_EQ(deliveries[c.name].attempts, 1) << c.name;
        EXPECT_EQ(deliveries[c.name].lastError, "HTTP status 503") << c.name;
    }
    EXPECT_FALSE(deliveries["old"].nextAttempt);
    ASSERT_TRUE(log->nextDue());
    EXPECT_EQ(log->nextDue(), deliveries["young"].nextAttempt) << "only the young one is due again";
    EXPECT_EQ(outcomes.with({"a", "undelivered"}).value(), 2u);
    EXPECT_EQ(outcomes.with({"a", "failed"}).value(), 1u);
    const auto undelivered = log->alerts(std::nullopt, 100, AlertsListed::undelivered);
    ASSERT_EQ(undelivered.size(), 2u) << "the list of the undelivered leaves the pending one out";
    EXPECT_EQ(undelivered[0].name, "almost-a-day");
    EXPECT_EQ(undelivered[1].name, "old");
}

const char* const everyKindOfChannel =
    "[[channel]]\nname = \"hook\"\nwebhook = \"http://127.0.0.1:1/hook\"\n"
    "[[channel]]\nname = \"mail\"\nsmtp = \"smtp://127.0.0.1:1\"\nfrom = \"t@example.org\"\n"
    "to = [\"o@example.org\"]\n"
    "[[channel]]\nname = \"am\"\nalertmanager = \"http://127.0.0.1:1\"\n"
    "[[check]]\nname = \"*\"\nchannels = [\"hook\", \"mail\", \"am\"]\n";

// While a name stays in its alerted state its alert goes again to the Alertmanager channel (not
// to the webhook or the mail), every period of the worker, until the recovery.
TEST_P(AlertLogTest, AHeldAlertIsSentAgainToAlertmanagerOnlyUntilTheRecovery) {
    checks = std::make_shared<CheckSet>(CheckSet::fromText(everyKindOfChannel, "checks.toml"));
    auto store = openStore();
    auto log = store->openAlertLog();
    run(*store, "nightly", "r1", "0");
    evaluate(*store, *log);
    run(*store, "nightly", "r2", "3");
    evaluate(*store, *log);
    Metrics metrics;
    CounterFamily& outcomes = metrics.counterFamily("tolv_alerts_total", "x", {"channel", "result"});
    Sent sent;
    {
        Dispatcher dispatcher(*log, [&] { return checks; }, outcomes, nullptr, sent.sender());
        EXPECT_EQ(dispatcher.resendHeld(), 0u) << "not before the first delivery is made";
        EXPECT_EQ(dispatcher.deliverDue(), 3u);
        sent.clear();
        EXPECT_EQ(dispatcher.resendHeld(), 1u);
        EXPECT_EQ(dispatcher.resendHeld(), 1u);
        EXPECT_EQ(sent.channels(), (std::vector<std::string>{"am", "am"}));
        const auto document = AlertJson::parse(sent.calls[0].second);
        EXPECT_EQ(document["id"], alerts(*log)[0].id) << "the alert as it was first sent";
        EXPECT_EQ(document["state"], "failed");
        EXPECT_EQ(outcomes.with({"am", "resent"}).value(), 2u);
        EXPECT_EQ(alerts(*log)[0].deliveries[2].attempts, 1) << "a re-send is no delivery attempt";
    }
    {
        // The worker's own period.
        Dispatcher worker(*log, [&] { return checks; }, outcomes, nullptr, sent.sender(),
                          std::chrono::milliseconds(100));
        sent.clear();
        worker.start();
        EXPECT_TRUE(tolv::test::waitUntil([&] { return sent.channels().size() >= 3; },
                                          std::chrono::seconds(5)));
    }
    EXPECT_THAT(sent.channels(), testing::Each(std::string("am")));

    run(*store, "nightly", "r3", "0");
    evaluate(*store, *log);
    Dispatcher dispatcher(*log, [&] { return checks; }, outcomes, nullptr, sent.sender());
    EXPECT_EQ(dispatcher.deliverDue(), 3u) << "the recovery";
    EXPECT_EQ(dispatcher.resendHeld(), 0u) << "nothing holds after the recovery";
}

// A real Alertmanager keeps a held alert firing: each re-send moves its end forward.
TEST_P(AlertLogTest, AlertmanagerMovesTheEndOfAResentAlert) {
    WorkDir managerDir;
    tolv::test::AlertmanagerReceiver manager(managerDir.path(), "1m");
    ASSERT_TRUE(manager.alerts().is_array());
    checks = std::make_shared<CheckSet>(CheckSet::fromText(
        "[[channel]]\nname = \"am\"\nalertmanager = \"" + manager.url() +
            "\"\n[[check]]\nname = \"*\"\nchannels = [\"am\"]\n",
        "checks.toml"));
    auto store = openStore();
    auto log = store->openAlertLog();
    run(*store, "nightly", "r1", "3");
    evaluate(*store, *log);
    Metrics metrics;
    Dispatcher dispatcher(*log, [&] { return checks; },
                          metrics.counterFamily("tolv_alerts_total", "x", {"channel", "result"}),
                          nullptr);
    ASSERT_EQ(dispatcher.deliverDue(), 1u);
    ASSERT_EQ(alerts(*log)[0].deliveries[0].state, "delivered") << alerts(*log)[0].deliveries[0].lastError;
    // Alertmanager's times to the second; the check's zone is UTC ("2024-06-10T06:13:20.123Z").
    const auto secondsOf = [](const nlohmann::json& time) {
        std::tm utc{};
        strptime(time.get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
        return static_cast<long long>(timegm(&utc));
    };
    nlohmann::json first;
    ASSERT_TRUE(tolv::test::waitUntil([&] {
        const nlohmann::json shown = manager.alerts();
        if (!shown.is_array() || shown.empty())
            return false;
        first = shown[0];
        return true;
    }));
    EXPECT_EQ(first["labels"]["alertname"], "TolvJobFailed");
    EXPECT_EQ(first["labels"]["severity"], "critical");
    EXPECT_EQ(secondsOf(first["startsAt"]), alerts(*log)[0].created / 1000) << first.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(dispatcher.resendHeld(), 1u);
    EXPECT_TRUE(tolv::test::waitUntil([&] {
        const nlohmann::json shown = manager.alerts();
        return shown.is_array() && shown.size() == 1 &&
               secondsOf(shown[0]["endsAt"]) > secondsOf(first["endsAt"]);
    })) << manager.alerts().dump() << " first: " << first.dump();
    EXPECT_EQ(manager.alerts()[0]["startsAt"], first["startsAt"]) << "the same alert, still firing";
}

INSTANTIATE_TEST_SUITE_P(Stores, AlertLogTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

// On PostgreSQL one log of those on a database records; the others are refused until it is gone.
TEST(AlertLogShared, OneServletRecordsAtATime) {
    WorkDir dir;
    TestDatabase database(Backend::postgresql, dir.path());
    Store first(openBackend(database.location()), parseTableFile(shippedTables), QueryLimits());
    Store second(openBackend(database.location()), parseTableFile(shippedTables), QueryLimits());
    auto holder = first.openAlertLog();
    auto other = second.openAlertLog();
    EXPECT_TRUE(holder->leading());
    EXPECT_FALSE(other->leading());
    EXPECT_TRUE(holder->leading()) << "it stays the recording one";
    RecordedChange change;
    change.check = {"db", "n", "failed", "why", 1, ""};
    EXPECT_THROW(other->record(change), StorageError);
    holder->record(change);
    holder.reset();
    EXPECT_TRUE(other->leading()) << "taken over once the holder is gone";
    ASSERT_EQ(other->checks().size(), 1u);
    EXPECT_EQ(other->checks()[0].state, "failed");
}

} // namespace
} // namespace vrk::servlet
