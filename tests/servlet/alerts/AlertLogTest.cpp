// The recorder, the alert log and the delivery worker over a real store of either kind: which
// changes alert, a restart that sees the recorded states, retries, giving up, one recording
// servlet per database.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "alerts/AlertRecorder.h"
#include "alerts/Dispatcher.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"

#include <gmock/gmock.h>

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
    std::vector<AlertView> alerts(AlertLog& log) { return log.alerts(std::nullopt, 100); }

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
