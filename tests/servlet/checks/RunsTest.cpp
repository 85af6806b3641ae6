// The runs of a name and the evaluator over a real store of either kind: runs newest first with
// their states, outcomes and times, paging, the names, steps left out, and the changes the
// evaluator records.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "checks/Evaluator.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/JobViews.h" // the indexes the reads walk

#include <gmock/gmock.h>

#include <thread>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

// The rows tolv-run writes: a start row, and an end row with the state and the code.
std::string startRow(const std::string& name, const std::string& id, long long start,
                     const std::string& host = "db") {
    // Values go in by position. The three NULLs are the end time, state and code, which a start
    // row doesn't have yet, and the start time appears twice because the last column holds the
    // time of the row itself.
    return "INSERT into quibJobExOutStandardInfo VALUES (" + tolv::test::sqlLiteral(host) + "," + tolv::test::sqlLiteral(name) +
           "," + tolv::test::sqlLiteral(id) + ",'node1','/bin/job','alice'," + tolv::test::sqlLiteral(std::to_string(start)) +
           ",NULL,NULL,NULL," + tolv::test::sqlLiteral(std::to_string(start)) + ")";
}
// The start is repeated here so that an end row is complete without its start row. Several tests
// below insert only end rows and still expect a full run. The last column is the end time, where a
// start row has the start.
std::string endRow(const std::string& name, const std::string& id, long long start, long long end,
                   const std::string& state, const std::string& code, const std::string& host = "db") {
    return "INSERT into quibJobExOutStandardInfo VALUES (" + tolv::test::sqlLiteral(host) + "," + tolv::test::sqlLiteral(name) +
           "," + tolv::test::sqlLiteral(id) + ",'node1','/bin/job','alice'," + tolv::test::sqlLiteral(std::to_string(start)) + "," +
           tolv::test::sqlLiteral(std::to_string(end)) + "," + tolv::test::sqlLiteral(state) + "," + tolv::test::sqlLiteral(code) + "," +
           tolv::test::sqlLiteral(std::to_string(end)) + ")";
}

constexpr long long t0 = 1718000000; // 2024-06-10T06:13:20Z

// Runs each test once per store kind, the parameter. Google Test builds a new fixture for each
// test, so every one begins with its own directory, database and store.
class RunsTest : public ::testing::TestWithParam<Backend> {
protected:
    // Returns the id that the tests pass to insert and destroy. A test that needs a lost run
    // registers a second producer and destroys it, while the first keeps its own unfinished runs
    // in the running state.
    long long producer(long long interval = 3600000) {
        return store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, interval, "");
    }

    const Caller caller;
    // The members from here on depend on their order: the database lives in this directory, the
    // store opens the database, and the views and reader are built on the store. C++ destroys them
    // in reverse, so the directory outlasts everything that uses it.
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    Store store{openBackend(database.location()), parseTableFile(shippedTables), QueryLimits()};
    // No test names this member. It is here for what its construction does to the store, and
    // stands before the reader so that this is done before the first read.
    JobViews views{store};
    RunReader reader{store};
};

TEST_P(RunsTest, RunsNewestFirstWithStatesOutcomesAndTimes) {
    const long long info = producer();
    // Registered only to be destroyed: its run r5 has no end row and must read lost, while r6,
    // equally unfinished but from the surviving producer, must read running.
    const long long doomed = producer();
    // The last two rows are decoys: another name on the same host, and the same name and run id on
    // host db2. Neither may show up among the runs of db/nightly.
    store.insert(caller, info,
                 {startRow("nightly", "r1", t0), endRow("nightly", "r1", t0, t0 + 60, "exited", "0"),
                  startRow("nightly", "r2", t0 + 100),
                  endRow("nightly", "r2", t0 + 100, t0 + 130, "exited", "3"),
                  startRow("nightly", "r3", t0 + 200),
                  endRow("nightly", "r3", t0 + 200, t0 + 201, "killed", "9"),
                  startRow("nightly", "r4", t0 + 300),
                  endRow("nightly", "r4", t0 + 300, t0 + 300, "not-started", "127"),
                  startRow("other", "x", t0), startRow("nightly", "r1", t0, "db2")});
    // Inserted between two batches of the other producer, so newest first has to hold across
    // producers: r6, r5, r4.
    store.insert(caller, doomed, {startRow("nightly", "r5", t0 + 400)});
    store.insert(caller, info, {startRow("nightly", "r6", t0 + 500)});
    store.destroy(caller, doomed);

    const RunPage page = reader.runs({"db", "nightly"}, 10);
    // Six runs fit into a limit of ten, so there is no further page to point to.
    EXPECT_FALSE(page.next);
    struct Expected {
        std::string id;
        Run::State state;
        Run::Outcome outcome;
        std::optional<long long> duration;
        std::optional<int> exitStatus;
        std::string failure;
    };
    // Durations are end minus start: r2 runs from t0 + 100 to t0 + 130, which gives 30. r4 starts
    // and ends in the same second and has a duration of 0, which differs from the absent duration
    // of the unfinished r6 and r5.
    const std::vector<Expected> expected = {
        {"r6", Run::State::running, Run::Outcome::unknown, std::nullopt, std::nullopt, ""},
        {"r5", Run::State::lost, Run::Outcome::unknown, std::nullopt, std::nullopt, ""},
        {"r4", Run::State::finished, Run::Outcome::failed, 0, 127, "not started (exit status 127)"},
        {"r3", Run::State::finished, Run::Outcome::failed, 1, 9, "killed by signal 9"},
        {"r2", Run::State::finished, Run::Outcome::failed, 30, 3, "exit status 3"},
        {"r1", Run::State::finished, Run::Outcome::ok, 60, 0, ""},
    };
    ASSERT_EQ(page.runs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& run = page.runs[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(run.jobId, e.id);
        // State and outcome are compared by name, so that a mismatch prints readable words and the
        // name functions are exercised too.
        EXPECT_STREQ(stateName(run.state), stateName(e.state));
        EXPECT_STREQ(outcomeName(run.outcome), outcomeName(e.outcome));
        // Turns the optional duration into an optional plain number, keeping absent apart from 0.
        EXPECT_EQ(run.duration() ? std::optional<long long>(run.duration()->count()) : std::nullopt,
                  e.duration);
        EXPECT_EQ(run.exitStatus, e.exitStatus);
        // An empty text in the table means that the failure text is not compared for that run.
        if (!e.failure.empty()) {
            EXPECT_EQ(run.failure(), e.failure);
        }
        // The machine comes from the fourth column and is separate from the host "db" that is part
        // of the job's name.
        EXPECT_EQ(run.hostName, std::optional<std::string>("node1"));
    }
    // The last run is the oldest, r1. Its start is available both as a time point and as the text
    // stored in the row.
    EXPECT_EQ(page.runs.back().start, TimePoint(Seconds(t0)));
    EXPECT_EQ(page.runs.back().startTime, std::optional<std::string>(std::to_string(t0)));

    // Pages of two, each older than the last: the same runs, none twice.
    std::vector<std::string> paged;
    std::optional<long long> before;
    // Three rounds are enough for six runs in pages of two. The bound of ten makes a paging error
    // that never ends show up as a wrong list below instead of a hanging test.
    for (int round = 0; round < 10; ++round) {
        const RunPage part = reader.runs({"db", "nightly"}, 2, before);
        for (const auto& run : part.runs)
            paged.push_back(run.jobId);
        // The next value of one page is the bound for the following one, and its absence marks the
        // last page.
        before = part.next;
        if (!before)
            break;
    }
    EXPECT_EQ(paged, (std::vector<std::string>{"r6", "r5", "r4", "r3", "r2", "r1"}));
    EXPECT_TRUE(reader.runs({"db", "none"}, 5).runs.empty());
    // Host and name select together: db2 has just its own r1.
    EXPECT_EQ(reader.runs({"db2", "nightly"}, 5).runs.size(), 1u);
}

TEST_P(RunsTest, ARunIsPlacedByItsFirstRowAndShowsItsNewest) {
    const long long info = producer();
    // "a" started first and ended last; its end row does not move it before "b".
    store.insert(caller, info, {startRow("n", "a", t0), startRow("n", "b", t0 + 10),
                                endRow("n", "b", t0 + 10, t0 + 20, "exited", "0"),
                                endRow("n", "a", t0, t0 + 30, "exited", "1")});
    const RunPage page = reader.runs({"db", "n"}, 5);
    ASSERT_EQ(page.runs.size(), 2u);
    EXPECT_EQ(page.runs[0].jobId, "b");
    EXPECT_EQ(page.runs[1].jobId, "a");
    // The place comes from the first row but the outcome from the newest: exit status 1 is known
    // only from the end row, which was inserted last.
    EXPECT_EQ(page.runs[1].outcome, Run::Outcome::failed);
}

TEST_P(RunsTest, NamesAreEveryHostAndNameWithARunInByteOrder) {
    const long long info = producer();
    // Two runs of db/a must give one name, and "B" and "b" must stay two. The last row has no job
    // id, so it makes no run and "nojob" must not be listed.
    store.insert(caller, info, {startRow("b", "1", t0), startRow("a", "1", t0),
                                startRow("a", "2", t0), startRow("B", "1", t0),
                                startRow("a", "1", t0, "db0"),
                                "INSERT into quibJobExOutStandardInfo VALUES "
                                "('db','nojob',NULL,'h','p','u','1',NULL,NULL,NULL,'1')"});
    const std::vector<JobName> names = reader.names();
    // Host is compared first, then name. Upper case sorts before lower case by byte value, so "B"
    // comes ahead of "a".
    const std::vector<JobName> expected = {{"db", "B"}, {"db", "a"}, {"db", "b"}, {"db0", "a"}};
    EXPECT_EQ(names, expected);
}

// The runs of many names in one read are those each name's own read gives, the name's newest
// first, and nothing for a name without runs.
TEST_P(RunsTest, RunsOfSeveralNamesInOneReadAreEachNamesOwn) {
    const long long info = producer();
    const long long unfinished = producer();
    // The rows of a and b are interleaved, with a2 between the start and the end of b1, so the
    // read has to sort the rows to their names and runs.
    store.insert(caller, info,
                 {endRow("a", "a1", t0, t0 + 5, "exited", "0"), startRow("b", "b1", t0 + 10),
                  endRow("a", "a2", t0 + 20, t0 + 25, "exited", "4"),
                  endRow("b", "b1", t0 + 10, t0 + 40, "killed", "9"),
                  endRow("a", "a3", t0 + 50, t0 + 55, "exited", "0"), startRow("a", "x", t0, "db2")});
    store.insert(caller, unfinished, {startRow("c", "c1", t0 + 60)});
    store.destroy(caller, unfinished);
    const std::vector<JobName> names = {{"db", "a"}, {"db", "nothing"}, {"db", "b"}, {"db", "c"},
                                        {"db2", "a"}};
    // The limit counts per name, not for the whole read: a has three runs and gives its newest
    // two, and the other names still get theirs.
    const auto together = reader.runsOf(names, 2);
    // The answer has one entry per name asked for, in the order asked. A name without runs keeps
    // an empty entry, so the index can be used for both lists.
    ASSERT_EQ(together.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].host + "/" + names[i].name);
        // The single read serves as the reference, with the same limit. The fixed expectations
        // after the loop guard against both reads being wrong in the same way.
        const std::vector<servlet::Run> alone = reader.runs(names[i], 2).runs;
        ASSERT_EQ(together[i].size(), alone.size());
        for (std::size_t j = 0; j < alone.size(); ++j) {
            EXPECT_EQ(together[i][j].jobId, alone[j].jobId);
            EXPECT_EQ(together[i][j].state, alone[j].state);
            EXPECT_EQ(together[i][j].outcome, alone[j].outcome);
            EXPECT_EQ(together[i][j].arrival, alone[j].arrival);
        }
    }
    ASSERT_EQ(together[0].size(), 2u);
    EXPECT_EQ(together[0][0].jobId, "a3");
    EXPECT_EQ(together[0][1].jobId, "a2");
    EXPECT_TRUE(together[1].empty());
    EXPECT_EQ(together[2][0].outcome, servlet::Run::Outcome::failed);
    // c1 has no end row and its producer is destroyed, so the combined read has to find it lost as
    // well.
    EXPECT_EQ(together[3][0].state, servlet::Run::State::lost);
}

// A job id that continues another of the name after a "." is a step or task of it, not a run;
// "_" and case are no wildcards, and an id whose part before a "." names no job is a run.
TEST_P(RunsTest, StepsAndTasksAreNoRunsOfTheirName) {
    const long long info = producer();
    std::vector<std::string> rows;
    // 42.0 and 42.1.0 belong to 42, and 6_2.0#2 belongs to 6_2, so these three are left out.
    // 8.server stays because there is no job 8, and A.0 because only the lower case a exists.
    // 6x2.0 stays because "_" in 6_2 must not match the x.
    for (const char* id : {"42", "42.0", "42.1.0", "42#1", "420", "8.server", "6_2", "6x2.0", "a",
                           "A.0", "6_2.0#2"})
        rows.push_back(startRow("n", id, t0));
    store.insert(caller, info, rows);
    // All rows have the same start time, so the order expected is the reverse of the order of
    // insertion.
    const std::vector<std::string> runs = {"A.0", "a", "6x2.0", "6_2", "8.server", "420", "42#1", "42"};
    std::vector<std::string> listed, together, every;
    for (const servlet::Run& run : reader.runs({"db", "n"}, 20).runs)
        listed.push_back(run.jobId);
    const std::vector<std::vector<servlet::Run>> ofNames = reader.runsOf({{"db", "n"}}, 20);
    for (const servlet::Run& run : ofNames.at(0))
        together.push_back(run.jobId);
    // This reader returns all eleven ids, steps included. The original reader goes on leaving
    // steps out, as the paging below relies on.
    for (const servlet::Run& run : reader.includingSteps().runs({"db", "n"}, 20).runs)
        every.push_back(run.jobId);
    EXPECT_EQ(listed, runs);
    EXPECT_EQ(together, runs);
    EXPECT_EQ(every.size(), rows.size()) << "retention's reader";
    // Pages of three skip the steps and end where the runs end.
    std::vector<std::string> paged;
    std::optional<long long> before;
    for (int page = 0; page < 10; ++page) {
        const RunPage part = reader.runs({"db", "n"}, 3, before);
        for (const servlet::Run& run : part.runs)
            paged.push_back(run.jobId);
        before = part.next;
        if (!before)
            break;
    }
    EXPECT_EQ(paged, runs);
}

// The job's own end decides its name's state, not a step that ended well while it ran.
TEST_P(RunsTest, AStepIsNeverTheNewestRunOfItsCheck) {
    const long long info = producer();
    auto checks = std::make_shared<CheckSet>(CheckSet::fromText("[[check]]\nname = \"nightly\"\n", "checks.toml"));
    // The clock stands still at t0 + 60, after the last end row, and reports are discarded because
    // only the recorded changes matter here.
    Evaluator evaluator(store, checks, Seconds(3600), [](const std::string&) {},
                        [] { return TimePoint(Seconds(t0 + 60)); });
    // The step starts later than the job and ends with 0 before the job ends with 2. Were 42.0
    // taken for the newest run, the failure of 42 would be hidden.
    store.insert(caller, info, {startRow("nightly", "42", t0), startRow("nightly", "42.0", t0 + 10),
                                endRow("nightly", "42.0", t0 + 10, t0 + 20, "exited", "0"),
                                endRow("nightly", "42", t0, t0 + 30, "exited", "2")});
    evaluator.evaluateOnce();
    const std::vector<StateChange> changes = evaluator.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].to, CheckState::failed);
    EXPECT_EQ(changes[0].lastRun, "42");
}

// A failed or lost run reads requeued when a later run of it is among the runs read, or when
// the job holds SLURM's slurm/endCause REQUEUED stored at the run's start or later; alone and in
// a read of several names alike.
TEST_P(RunsTest, ARunThatItsBatchSystemRunsAgainIsRequeued) {
    const long long info = producer();
    const long long gone = producer();
    // End causes live in a different table from the runs, so they need a producer of their own.
    const long long notes = store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
    const auto endCause = [&](const std::string& id, const std::string& cause, long long at) {
        store.insert(caller, notes, {"INSERT into quibJobExOutMessage VALUES ('db','n'," + tolv::test::sqlLiteral(id) +
                                     ",'slurm','endCause'," + tolv::test::sqlLiteral(cause) + "," +
                                     tolv::test::sqlLiteral(std::to_string(at)) + ")"});
    };
    // 7 is requeued through its later run 7#1 and needs no end cause. 10 was killed the same way
    // but has neither a later run nor a cause, so it stays failed.
    store.insert(caller, info,
                 {endRow("n", "7", t0, t0 + 5, "killed", "15"), endRow("n", "7#1", t0 + 10, t0 + 20, "exited", "0"),
                  endRow("n", "8", t0 + 30, t0 + 35, "killed", "15"), endRow("n", "9", t0 + 40, t0 + 45, "exited", "2"),
                  endRow("n", "10", t0 + 50, t0 + 55, "killed", "15"), endRow("n", "11", t0 + 60, t0 + 65, "exited", "0"),
                  endRow("n", "12", t0 + 70, t0 + 75, "exited", "3")});
    // 13 never ends and becomes lost with its producer. The cause stored below at t0 + 90, after
    // its start at t0 + 80, turns its outcome into requeued.
    store.insert(caller, gone, {startRow("n", "13", t0 + 80)});
    store.destroy(caller, gone);
    // Stored six seconds after run 8 started at t0 + 30, so it counts for that run.
    endCause("8", "REQUEUED", t0 + 36);
    // Another cause than REQUEUED leaves the outcome at failed.
    endCause("9", "TIMEOUT", t0 + 46);
    endCause("11", "REQUEUED", t0 + 66); // ended ok
    endCause("12", "REQUEUED", t0 - 100); // before this run of the id began
    endCause("13", "REQUEUED", t0 + 90);
    const std::map<std::string, servlet::Run::Outcome> expected = {
        {"7", servlet::Run::Outcome::requeued}, {"7#1", servlet::Run::Outcome::ok},     {"8", servlet::Run::Outcome::requeued},
        {"9", servlet::Run::Outcome::failed},   {"10", servlet::Run::Outcome::failed},  {"11", servlet::Run::Outcome::ok},
        {"12", servlet::Run::Outcome::failed},  {"13", servlet::Run::Outcome::requeued}};
    // Keyed by job id, so one comparison also catches a missing or an extra run, whatever the
    // order.
    const auto outcomes = [](const std::vector<servlet::Run>& runs) {
        std::map<std::string, servlet::Run::Outcome> out;
        for (const servlet::Run& run : runs)
            out[run.jobId] = run.outcome;
        return out;
    };
    EXPECT_EQ(outcomes(reader.runs({"db", "n"}, 20).runs), expected);
    // Index 1 is db/n; the name before it has no runs and still takes up entry 0.
    EXPECT_EQ(outcomes(reader.runsOf({{"db", "other"}, {"db", "n"}}, 20)[1]), expected);
    // The last run is 7, the oldest. Requeued changes the outcome only; the run itself remains
    // finished.
    EXPECT_EQ(reader.runs({"db", "n"}, 20).runs.back().state, servlet::Run::State::finished);
    EXPECT_STREQ(outcomeName(servlet::Run::Outcome::requeued), "requeued");
}

TEST_P(RunsTest, TheEvaluatorRecordsChangesOfState) {
    const long long info = producer();
    // The first check names no host and is matched through the run on db. The second gives host
    // and name, so db9/backup can be watched without any row.
    auto checks = std::make_shared<CheckSet>(CheckSet::fromText(
        "[[check]]\nname = \"nightly\"\nmax_runtime = \"1h\"\n\n"
        "[[check]]\nname = \"backup\"\nhost = \"db9\"\nevery = \"1h\"\n",
        "checks.toml"));
    // The evaluator's clock reads this variable by reference, so the test moves time by changing
    // it, without waiting.
    TimePoint now(Seconds(t0 + 60));
    std::vector<std::string> reports;
    Evaluator evaluator(store, checks, Seconds(3600),
                        [&](const std::string& text) { reports.push_back(text); },
                        [&] { return now; });
    store.insert(caller, info, {startRow("nightly", "r1", t0)});
    evaluator.evaluateOnce();
    std::vector<StateChange> changes = evaluator.changes();
    ASSERT_EQ(changes.size(), 2u) << "the first evaluation of each watched name";
    EXPECT_EQ(changes[0].job, (JobName{"db", "nightly"}));
    EXPECT_EQ(changes[0].to, CheckState::running);
    EXPECT_FALSE(changes[0].from);
    // The line of the check's header in the text given to fromText, counted from 1.
    EXPECT_EQ(changes[0].checkLine, 1u);
    EXPECT_EQ(changes[0].lastRun, "r1");
    // A literal check is watched before its first run.
    EXPECT_EQ(changes[1].job, (JobName{"db9", "backup"}));
    EXPECT_EQ(changes[1].to, CheckState::fresh);
    EXPECT_TRUE(reports.empty()) << "first states are not told as changes";

    evaluator.evaluateOnce();
    // The argument is the last sequence number already seen, and only later changes come back. The
    // calls below use it the same way to look at one round at a time.
    EXPECT_EQ(evaluator.changes(changes.back().sequence).size(), 0u) << "no change, no record";

    // The clock is now t0 + 7260. r1 has been running for 7260 seconds against a max_runtime of
    // 3600, and backup has been watched for 7200 seconds without a run against an every of 3600.
    now += std::chrono::hours(2);
    evaluator.evaluateOnce();
    changes = evaluator.changes(changes.back().sequence);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].from, std::optional<CheckState>(CheckState::running));
    EXPECT_EQ(changes[0].to, CheckState::overdue);
    EXPECT_EQ(changes[1].to, CheckState::late) << "every 1h, no run since watching began";
    // Both names had an earlier state this time, so each change is also reported.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0], HasSubstr("check db/nightly: running -> overdue: run r1 has been running"));

    // With its end row r1 is no longer running, and exit status 2 makes it failed although it also
    // ran longer than an hour. backup stays late, which is why one change is expected.
    store.insert(caller, info, {endRow("nightly", "r1", t0, t0 + 7300, "exited", "2")});
    evaluator.evaluateOnce();
    changes = evaluator.changes(changes.back().sequence);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].to, CheckState::failed);
    EXPECT_THAT(changes[0].reason, HasSubstr("exit status 2"));
    // Numbers run on over names and rounds: two first states, two changes after the clock moved,
    // and this one.
    EXPECT_EQ(changes[0].sequence, 5u);

    // New checks take effect in the next round.
    evaluator.replaceChecks(std::make_shared<CheckSet>());
    evaluator.evaluateOnce();
    changes = evaluator.changes(changes.back().sequence);
    ASSERT_EQ(changes.size(), 0u) << "db/nightly stays failed under the default check; db9/backup is no longer watched";
    // The evaluator hands out the replacement set, which is empty.
    EXPECT_EQ(evaluator.checks()->checks().size(), 0u);
}

TEST_P(RunsTest, TheEvaluatorThreadRunsRoundsUntilItIsDestroyed) {
    const long long info = producer();
    store.insert(caller, info, {endRow("nightly", "r1", t0, t0 + 1, "exited", "0")});
    // No clock is passed here, unlike above, and the report function is null, so the later change
    // to failed has to work without one. As a local, the evaluator is destroyed before the
    // fixture's store, which its thread uses until then.
    Evaluator evaluator(store, std::make_shared<CheckSet>(), Seconds(1), nullptr);
    evaluator.start();
    // One deadline of 20 seconds covers both waits together. A wait that runs out falls through to
    // the size assertion, which fails before an element is accessed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (evaluator.changes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(evaluator.changes().size(), 1u);
    EXPECT_EQ(evaluator.changes()[0].to, CheckState::up);
    // Inserted while the thread is running: a later round has to pick up the new run without any
    // call from the test.
    store.insert(caller, info, {endRow("nightly", "r2", t0 + 10, t0 + 11, "exited", "1")});
    while (evaluator.changes().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(evaluator.changes().size(), 2u);
    EXPECT_EQ(evaluator.changes()[1].to, CheckState::failed);
}

// Every test above runs for each entry of allBackends, and backendName makes the store kind part
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, RunsTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
