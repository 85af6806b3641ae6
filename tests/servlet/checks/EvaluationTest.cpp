// The evaluation of a check over a name's runs: a table of every state with its reason and next
// expected start, a day of one job through its transitions, the figures over the runs, and the
// names a round watches.
#include "checks/Evaluation.h"
#include "checks/Evaluator.h"
#include "UtcTime.h"

#include <gmock/gmock.h>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;


// A run as the reader gives it.
struct RunOf {
    // The run's state is left at its default, and the rows that use a bare RunOf expect it to
    // count as running. The start is stored twice, as an instant and as the text of its tick
    // count, so both fields have to come from the same value.
    explicit RunOf(std::string id, const std::string& started) {
        run.jobId = std::move(id);
        run.start = utc(started);
        run.startTime = std::to_string(run.start->time_since_epoch().count());
    }
    // Fills in everything an end row brings. It returns the object itself so that calls can be
    // chained in a table row. The code must not be empty: an empty string holds no non-digit, so
    // it would reach std::stoi, which throws on it.
    RunOf& ended(const std::string& at, const std::string& code, const std::string& state = "exited") {
        run.state = Run::State::finished;
        run.end = utc(at);
        run.endTime = std::to_string(run.end->time_since_epoch().count());
        run.tStat = state;
        run.retCode = code;
        // The outcome comes from outcomeOf rather than from the test, so the rows check that
        // classification as well. It reads the two fields set just above and has to stay after
        // them.
        run.outcome = outcomeOf(run.tStat, run.retCode);
        // A code such as "RetCode" is not a number, so exitStatus stays unset; the row "no exit
        // status" depends on this.
        if (code.find_first_not_of("0123456789") == std::string::npos)
            run.exitStatus = std::stoi(code);
        return *this;
    }
    // Sets the state alone: a lost run has neither an end nor an exit code.
    RunOf& lost() {
        run.state = Run::State::lost;
        return *this;
    }
    // Overwrites the outcome that ended() computed, so it has to come last in a chain; ended()
    // after it would undo it. State, end and exit code stay, which is why a reason can still say
    // "killed by signal 15" for a requeued run.
    RunOf& requeued() {
        run.outcome = Run::Outcome::requeued;
        return *this;
    }
    // Lets a chain of calls stand directly in a braced list of Run, or initialise one; the run is
    // copied out, so the temporary RunOf may go away afterwards.
    operator Run() const { return run; }
    Run run;
};

// An empty string leaves that part of the check unset. If both cron and every are given, every
// wins, because it is assigned second.
Check checkOf(const std::string& cron, const std::string& every = "", int failures = 1,
              const std::string& maxRuntime = "") {
    Check check;
    if (!cron.empty())
        check.schedule = Schedule::cron(CronExpression::parse(cron), TimeZone());
    if (!every.empty())
        check.schedule = Schedule::every(parseDuration(every), TimeZone());
    // The same grace for each check, and the table's boundaries rest on it: for a 02:00 start,
    // 02:30:00 is still in time and 02:30:01 is late.
    check.grace = std::chrono::minutes(30);
    check.failuresBeforeAlert = failures;
    if (!maxRuntime.empty())
        check.maxRuntime = parseDuration(maxRuntime);
    return check;
}

// These checks live at namespace scope because Case keeps a reference to its check, not a copy.
const Check unscheduled = checkOf("");
// The bound of 1h separates two rows at noon: a run started at 11:30 has run for 30m and is
// running, one started at 10:30 has run for 1h30m and is overdue.
const Check daily = checkOf("0 2 * * *", "", 1, "1h");
// The same schedule without a bound, so that a run of 2d10h stays running and shows that running
// outranks a missed start.
const Check dailyUnbounded = checkOf("0 2 * * *");
// No schedule, so lateness can't hide the count of failures: one failure after a success is still
// up, two in a row are failed.
const Check twice = checkOf("", "", 2);
// An interval counts from the newest run's start, not its end: a run started at 11:30 and ended at
// 11:31 makes 12:30 the next start.
const Check hourly = checkOf("", "1h");

// Run names a member of the test fixtures inside TEST bodies.
using JobRun = Run;

// An aggregate, so the order of the fields is the order of the values in each row. A row may stop
// before the last field and then takes its default.
struct Case {
    std::string name;
    const Check& check;
    std::vector<Run> runs; // newest first
    std::string now;
    CheckState state;
    std::string reason;   // a part of the reason
    std::string expected; // nextExpected in UTC, "" for none
    // With no run, the schedule counts from here: a daily 02:00 check known since 01:00 expects
    // its first start an hour later, and one known since 03:00 expects it the next day. The
    // default lies days before noon on June 10, so rows without runs that have a schedule set
    // their own value.
    std::string since = "2024-06-01T00:00:00Z";
};

// Gives "" for no expected start, where a Case also writes "", so the two compare directly.
std::string expectedText(const Evaluation& evaluation) {
    return evaluation.nextExpected ? TimeZone().format(*evaluation.nextExpected) : "";
}

TEST(EvaluationTest, EveryStateWithItsReason) {
    // Ten hours after the daily 02:00 start and far past its grace: a daily check is late here
    // unless a run counts for today or is still going.
    const std::string noon = "2024-06-10T12:00:00Z";
    // Grace reaches both ways around a start. For 02:00, a run at 01:45 counts and the next start
    // is tomorrow's, while one at 01:15 is too early and leaves today's start missed. Where
    // several states apply, a run in progress outranks late, and late outranks failed; the reason
    // then keeps the hidden state after "before:".
    const std::vector<Case> cases = {
        {"no run, no schedule", unscheduled, {}, noon, CheckState::fresh, "no run yet", ""},
        {"no run, first start to come", daily, {}, "2024-06-10T12:00:00Z", CheckState::fresh,
         "the first is expected at 2024-06-11T02:00:00+00:00", "2024-06-11T02:00:00+00:00",
         "2024-06-10T03:00:00Z"},
        {"no run, first start missed", daily, {}, noon, CheckState::late,
         "no run yet; one was expected at 2024-06-10T02:00:00+00:00 (grace 30m)",
         "2024-06-10T02:00:00+00:00", "2024-06-10T01:00:00Z"},
        {"no run, within the grace", daily, {}, "2024-06-10T02:29:00Z", CheckState::fresh,
         "no run yet", "2024-06-10T02:00:00+00:00", "2024-06-10T01:00:00Z"},
        {"ok, not late", daily, {RunOf("a", "2024-06-10T02:00:00Z").ended("2024-06-10T02:10:00Z", "0")},
         noon, CheckState::up, "run a ended ok at 2024-06-10T02:10:00+00:00; next start expected at 2024-06-11T02:00:00+00:00",
         "2024-06-11T02:00:00+00:00"},
        {"started within grace before its time counts", daily,
         {RunOf("a", "2024-06-10T01:45:00Z").ended("2024-06-10T01:50:00Z", "0")}, noon,
         CheckState::up, "ended ok", "2024-06-11T02:00:00+00:00"},
        {"started earlier than grace does not count", daily,
         {RunOf("a", "2024-06-10T01:15:00Z").ended("2024-06-10T01:20:00Z", "0")}, noon,
         CheckState::late, "no run started for 2024-06-10T02:00:00+00:00 (grace 30m); before: up, run a ended ok",
         "2024-06-10T02:00:00+00:00"},
        {"yesterday's run, today's start within grace", daily,
         {RunOf("a", "2024-06-09T02:00:00Z").ended("2024-06-09T02:10:00Z", "0")},
         "2024-06-10T02:30:00Z", CheckState::up, "ended ok", "2024-06-10T02:00:00+00:00"},
        {"yesterday's run, today's grace over", daily,
         {RunOf("a", "2024-06-09T02:00:00Z").ended("2024-06-09T02:10:00Z", "0")},
         "2024-06-10T02:30:01Z", CheckState::late, "no run started for 2024-06-10T02:00:00+00:00",
         "2024-06-10T02:00:00+00:00"},
        {"late outranks failed", daily,
         {RunOf("a", "2024-06-09T02:00:00Z").ended("2024-06-09T02:10:00Z", "4")}, noon,
         CheckState::late, "before: failed, run a failed (exit status 4)", "2024-06-10T02:00:00+00:00"},
        {"running within max_runtime", daily, {RunOf("a", "2024-06-10T11:30:00Z")}, noon,
         CheckState::running, "run a is running since 2024-06-10T11:30:00+00:00 (30m)",
         "2024-06-11T02:00:00+00:00"},
        {"running longer than max_runtime", daily, {RunOf("a", "2024-06-10T10:30:00Z")}, noon,
         CheckState::overdue, "running for 1h30m, longer than max_runtime 1h, and its producers are still alive",
         "2024-06-11T02:00:00+00:00"},
        {"running outranks late", dailyUnbounded, {RunOf("a", "2024-06-08T02:00:00Z")}, noon,
         CheckState::running, "running since 2024-06-08T02:00:00+00:00 (2d10h)", "2024-06-09T02:00:00+00:00"},
        {"running, no bound", unscheduled, {RunOf("a", "2024-01-01T00:00:00Z")}, noon,
         CheckState::running, "is running since", ""},
        {"lost", unscheduled, {RunOf("a", "2024-06-10T11:00:00Z").lost()}, noon, CheckState::lost,
         "run a lost its producers without an end row", ""},
        {"failed, exit status", unscheduled,
         {RunOf("a", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "3")}, noon,
         CheckState::failed, "run a failed (exit status 3) at 2024-06-10T11:05:00+00:00", ""},
        {"failed, killed", unscheduled,
         {RunOf("a", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "9", "killed")}, noon,
         CheckState::failed, "run a failed (killed by signal 9)", ""},
        {"failed, not started", unscheduled,
         {RunOf("a", "2024-06-10T11:00:00Z").ended("2024-06-10T11:00:00Z", "127", "not-started")},
         noon, CheckState::failed, "run a failed (not started (exit status 127))", ""},
        {"one failure of two", twice,
         {RunOf("b", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "1"),
          RunOf("a", "2024-06-10T10:00:00Z").ended("2024-06-10T10:05:00Z", "0")},
         noon, CheckState::up, "run b failed (exit status 1) at 2024-06-10T11:05:00+00:00; 1 of 2 failures before an alert", ""},
        {"two failures of two", twice,
         {RunOf("b", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "1"),
          RunOf("a", "2024-06-10T10:00:00Z").ended("2024-06-10T10:05:00Z", "2")},
         noon, CheckState::failed, "the last 2 runs failed; run b failed (exit status 1)", ""},
        {"a lost run breaks the failures in a row", twice,
         {RunOf("c", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "1"),
          RunOf("b", "2024-06-10T10:00:00Z").lost(),
          RunOf("a", "2024-06-10T09:00:00Z").ended("2024-06-10T09:05:00Z", "1")},
         noon, CheckState::up, "1 of 2 failures before an alert", ""},
        {"requeued: its batch system runs it again", unscheduled,
         {RunOf("a", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "15", "killed").requeued()}, noon,
         CheckState::up, "run a ended (killed by signal 15) at 2024-06-10T11:05:00+00:00 and was requeued", ""},
        {"requeued after it was lost", unscheduled, {RunOf("a", "2024-06-10T11:00:00Z").lost().requeued()}, noon,
         CheckState::up, "run a lost its producers and was requeued", ""},
        {"a requeued run neither counts nor breaks the failures in a row", twice,
         {RunOf("c", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "1"),
          RunOf("b", "2024-06-10T10:00:00Z").ended("2024-06-10T10:05:00Z", "15", "killed").requeued(),
          RunOf("a", "2024-06-10T09:00:00Z").ended("2024-06-10T09:05:00Z", "1")},
         noon, CheckState::failed, "the last 2 runs failed; run c failed", ""},
        {"failed once, threshold 1 after success", unscheduled,
         {RunOf("b", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "1"),
          RunOf("a", "2024-06-10T10:00:00Z").ended("2024-06-10T10:05:00Z", "0")},
         noon, CheckState::failed, "run b failed", ""},
        {"no exit status", unscheduled,
         {RunOf("a", "2024-06-10T11:00:00Z").ended("2024-06-10T11:05:00Z", "RetCode", "TStat")},
         noon, CheckState::up, "run a ended at 2024-06-10T11:05:00+00:00 without an exit status", ""},
        {"every: next start to come", hourly,
         {RunOf("a", "2024-06-10T11:30:00Z").ended("2024-06-10T11:31:00Z", "0")}, noon,
         CheckState::up, "next start expected at 2024-06-10T12:30:00+00:00", "2024-06-10T12:30:00+00:00"},
        {"every: missed", hourly,
         {RunOf("a", "2024-06-10T10:00:00Z").ended("2024-06-10T10:01:00Z", "0")}, noon,
         CheckState::late, "no run started for 2024-06-10T11:00:00+00:00", "2024-06-10T11:00:00+00:00"},
        {"every: no run, since", hourly, {}, "2024-06-10T12:00:00Z", CheckState::fresh,
         "the first is expected at 2024-06-10T12:30:00+00:00", "2024-06-10T12:30:00+00:00",
         "2024-06-10T11:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Evaluation found = evaluate(c.runs, c.check, utc(c.now), utc(c.since));
        // Comparing the names rather than the enum values makes a mismatch readable, and the
        // reason is printed with it. EXPECT lets the remaining rows run after a failure.
        EXPECT_STREQ(checkStateName(found.state), checkStateName(c.state)) << found.reason;
        // A part is enough, so a row can name just the words it is about.
        EXPECT_THAT(found.reason, HasSubstr(c.reason));
        EXPECT_EQ(expectedText(found), c.expected);
    }
}

// Each step passes its whole input to evaluate, and the loop hands nothing from one step to the
// next. The transitions come from the clock moving on and from the list of runs growing.
TEST(EvaluationTest, ADayOfOneJobThroughItsTransitions) {
    struct Step {
        std::string now;
        std::vector<JobRun> runs;
        CheckState state;
    };
    // Starts five minutes after the grace of the 02:00 start has ended, so the check is late first
    // and then running.
    const JobRun aStarted = RunOf("a", "2024-06-10T02:35:00Z");
    // The same run with its end. It takes 75 minutes against a bound of 60, so at 03:40, after 65
    // minutes, the step expects overdue, and once it has ended with 0, up: the excess leaves no
    // trace.
    const JobRun aEnded = RunOf("a", "2024-06-10T02:35:00Z").ended("2024-06-10T03:50:00Z", "0");
    const JobRun bStarted = RunOf("b", "2024-06-11T02:32:00Z");
    const JobRun bKilled = RunOf("b", "2024-06-11T02:32:00Z").ended("2024-06-11T02:40:00Z", "15", "killed");
    // Starts on time, so the step at 02:10 sees lost and not late.
    const JobRun cLost = RunOf("c", "2024-06-12T02:00:00Z").lost();
    // A second run on the same day, whose success puts the check back to up although the lost run
    // and the killed one are still in the list.
    const JobRun dEnded = RunOf("d", "2024-06-12T02:20:00Z").ended("2024-06-12T02:25:00Z", "0");
    // Run a counts for June 10 alone: at 02:10 the next day the new start is still within its
    // grace and the check is up, at 02:31 it is late, and run b at 02:32 ends that.
    const std::vector<Step> steps = {
        {"2024-06-10T01:00:00Z", {}, CheckState::fresh},
        {"2024-06-10T02:31:00Z", {}, CheckState::late},
        {"2024-06-10T02:40:00Z", {aStarted}, CheckState::running}, // late, but counts for 02:00
        {"2024-06-10T03:40:00Z", {aStarted}, CheckState::overdue},
        {"2024-06-10T03:50:00Z", {aEnded}, CheckState::up},
        {"2024-06-11T02:10:00Z", {aEnded}, CheckState::up},
        {"2024-06-11T02:31:00Z", {aEnded}, CheckState::late},
        {"2024-06-11T02:33:00Z", {bStarted, aEnded}, CheckState::running},
        {"2024-06-11T02:40:00Z", {bKilled, aEnded}, CheckState::failed},
        {"2024-06-12T02:10:00Z", {cLost, bKilled, aEnded}, CheckState::lost},
        {"2024-06-12T02:25:00Z", {dEnded, cLost, bKilled, aEnded}, CheckState::up},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        // Known since midnight, so the first expected start is 02:00 that day: the step at 01:00
        // is new, the one at 02:31 late.
        const Evaluation found = evaluate(step.runs, daily, utc(step.now), utc("2024-06-10T00:00:00Z"));
        EXPECT_STREQ(checkStateName(found.state), checkStateName(step.state)) << found.reason;
    }
}

TEST(EvaluationTest, FiguresOverTheRuns) {
    // Newest first, as evaluate takes them. Each run is here for a different reason to be counted
    // or left out.
    const std::vector<JobRun> runs = {
        RunOf("e", "2024-06-10T05:00:00Z"), // running: no duration, not counted
        RunOf("d", "2024-06-10T04:00:00Z").ended("2024-06-10T04:10:00Z", "1"),
        RunOf("c", "2024-06-10T03:00:00Z").ended("2024-06-10T03:02:00Z", "0"),
        RunOf("b", "2024-06-10T02:00:00Z").lost(),
        RunOf("a", "2024-06-10T01:00:00Z").ended("2024-06-10T01:04:00Z", "0"),
        RunOf("z", "2024-06-10T00:00:00Z").ended("2024-06-10T00:01:00Z", "RetCode", "TStat"),
        RunOf("y", "2024-06-09T23:00:00Z").ended("2024-06-09T23:40:00Z", "15", "killed").requeued(),
    };
    const RunSummary summary = summarize(runs);
    // The end of run c, not its start; the newer run d failed and is passed over.
    EXPECT_EQ(summary.lastSuccess, utc("2024-06-10T03:02:00Z"));
    // Run d, from 04:00 to 04:10: a failed run has a duration too, while the running e above it
    // has none yet.
    EXPECT_EQ(summary.lastDuration, std::optional<Seconds>(std::chrono::minutes(10)));
    // 10m, 2m, 4m, 1m: the middle two averaged.
    EXPECT_EQ(summary.medianDuration, std::optional<Seconds>(std::chrono::minutes(3)));
    // d failed, c ok, b lost, a ok; z has no outcome; y, requeued, is left out (its 40m too).
    ASSERT_TRUE(summary.successRate);
    // Two ok runs, c and a, out of four: the lost run b counts against the rate just as the failed
    // d does.
    EXPECT_DOUBLE_EQ(*summary.successRate, 0.5);

    // With nothing finished, the figures are empty rather than zero, so a rate of 0 can't be
    // confused with no rate.
    const RunSummary none = summarize({RunOf("e", "2024-06-10T05:00:00Z")});
    EXPECT_FALSE(none.lastSuccess);
    EXPECT_FALSE(none.medianDuration);
    EXPECT_FALSE(none.successRate);
    EXPECT_STREQ(checkStateName(CheckState::fresh), "new");
}

// The names with runs, and each literal check's name that has none, unless an earlier check takes it.
TEST(EvaluationTest, ARoundWatchesTheNamesWithRunsAndTheLiteralChecksWithout) {
    // The number beside each check is the line of its [[check]] header in this text, and the
    // expected strings below use it to tell which check was chosen. Adding or removing a line here
    // shifts them.
    const CheckSet checks = CheckSet::fromText("[[check]]\nname = \"etl\"\nhost = \"db1\"\n"  // 1
                                               "[[check]]\nname = \"sync\"\n"                 // 4
                                               "[[check]]\nname = \"never\"\n"                // 6
                                               "[[check]]\nname = \"never\"\nhost = \"h\"\n"  // 8: taken by 6
                                               "[[check]]\nname = \"e*\"\n",                  // 11
                                               "watched.toml");
    const std::vector<Watched> watched =
        watchedNames(checks, {{"db2", "etl"}, {"db3", "sync"}, {"db3", "other"}});
    std::vector<std::string> found;
    for (const Watched& name : watched) {
        found.push_back(name.job.host + "/" + name.job.name + " line " + std::to_string(name.check->line) +
                        (name.hasRuns ? " runs" : " none"));
    }
    // The order is part of the expectation: by host, then by name, with "*" for a check without a
    // host sorting before the letters. The pattern e* adds no entry of its own, since it names no
    // single job.
    EXPECT_EQ(found, (std::vector<std::string>{"*/never line 6 none", "db1/etl line 1 none",
                                               "db2/etl line 11 runs", "db3/other line 0 runs",
                                               "db3/sync line 4 runs"}));
}

} // namespace
} // namespace vrk::servlet
