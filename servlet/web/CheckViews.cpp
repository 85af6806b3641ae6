// The check objects are made from the name's newest runs (RunReader) and
// the pure evaluation; the last run's object is the job views' own.
#include "web/CheckViews.h"

#include <algorithm>
#include <charconv>

namespace vrk {
namespace servlet {

namespace {

// A checks cursor: the JSON text of [host, name], the last name of a page.
std::string nameCursor(const JobName& name) {
    // As JSON, the pair stays unambiguous whatever characters the host or the name contains: host
    // db and name nightly give ["db","nightly"].
    return jsonText(Json::array({name.host, name.name}));
}

// The inverse of nameCursor. Text that is not JSON parses to a discarded value here instead of
// throwing, so it fails the array test and ends in BadQuery like any other wrong shape.
JobName parseNameCursor(const std::string& text) {
    const Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() || !parsed[1].is_string())
        throw BadQuery("before is not a cursor of this list: " + text);
    return {parsed[0].get<std::string>(), parsed[1].get<std::string>()};
}

// The whole text must be one number that fits long long. Zero is accepted, a negative number is
// not.
long long runCursor(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        throw BadQuery("before is not a cursor of this list: " + text);
    return value;
}

Json text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json seconds(const std::optional<Seconds>& value) {
    return value ? Json(value->count()) : Json(nullptr);
}

// Makes the part of a run object that the run itself can fill. CheckViews::runs adds laterRun and
// lastHeard afterwards.
Json runObject(const Run& run) {
    return {{"jobId", run.jobId},
            {"hostName", text(run.hostName)},
            {"state", stateName(run.state)},
            {"outcome", run.outcome == Run::Outcome::unknown ? Json(nullptr) : Json(outcomeName(run.outcome))},
            {"startTime", text(run.startTime)},
            {"endTime", text(run.endTime)},
            {"duration", seconds(run.duration())},
            {"exitStatus", run.exitStatus ? Json(*run.exitStatus) : Json(nullptr)},
            {"tStat", text(run.tStat)}};
}

// The result points into `watched`, so it may be used only while that vector lives. It is null
// when the name is not there.
const Watched* findWatched(const std::vector<Watched>& watched, const JobName& name) {
    const auto found = std::find_if(watched.begin(), watched.end(),
                                    [&](const Watched& w) { return w.job == name; });
    return found == watched.end() ? nullptr : &*found;
}

} // namespace

// Both the job views and the run reader must be narrowed, since a check object takes its last run
// from the one and its state from the other. The evaluator stays shared, and with it the checks,
// the clock and the start of watching.
CheckViews CheckViews::seenBy(const RowScope& scope) const {
    return CheckViews(jobs_.seenBy(scope), evaluator_, reader_.seenBy(scope));
}

// Wraps each run in a small object with the job views' keys, lets them fill laterRun, and copies
// the result back by position. This relies on `jobs` keeping its size and order through the call.
// The outcome is copied back too, so that a run shows what the job views leave there.
void CheckViews::addLaterRuns(const JobName& name, std::vector<Json>& runs) const {
    std::vector<Json> jobs;
    for (const Json& run : runs) {
        jobs.push_back({{"databaseHost", name.host}, {"databaseName", name.name}, {"jobId", run["jobId"]},
                        {"state", run["state"]}, {"outcome", run["outcome"]}, {"laterRun", nullptr}});
    }
    jobs_.addLaterRuns(jobs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i]["laterRun"] = jobs[i]["laterRun"];
        runs[i]["outcome"] = jobs[i]["outcome"];
    }
}

// The newest time the run's rows carry: its newest standard-info row's or its last message's
// updateTime, in seconds since the epoch.
Json CheckViews::lastHeard(const JobName& name, const Run& run) const {
    const std::optional<Json> job = jobs_.findJob({name.host, name.name, run.jobId});
    if (!job)
        return nullptr;
    std::optional<TimePoint> latest;
    // Keeps the later of the times it is given, and passes over a value that is not a string or
    // that storedTime cannot read.
    const auto consider = [&](const Json& text) {
        const auto time = text.is_string() ? storedTime(text.get<std::string>()) : std::nullopt;
        if (time && (!latest || *time > *latest))
            latest = time;
    };
    // The job object is const, so [] cannot add a missing key: updateTime and lastMessage must
    // both be present, if only as null.
    consider((*job)["updateTime"]);
    if ((*job)["lastMessage"].is_object())
        consider((*job)["lastMessage"]["updateTime"]);
    return latest ? Json(latest->time_since_epoch().count()) : Json(nullptr);
}

std::vector<Run> CheckViews::recentRuns(const Watched& watched) const {
    if (!watched.hasRuns)
        return {};
    // A check that waits for more failures than runsRead needs that many runs to be judged. If
    // runsRead were 50, a check with failuresBeforeAlert of 80 would read 80 runs.
    const std::size_t limit = std::max(Evaluator::runsRead,
                                       static_cast<std::size_t>(watched.check->failuresBeforeAlert));
    return reader_.runs(watched.job, limit).runs;
}

// Expects `runs` newest first: the front one is shown as the last run and the first 30 make the
// summary. An empty list is allowed and leaves lastRun null.
Json CheckViews::checkObject(const Watched& watched, const std::vector<Run>& runs) const {
    const Check& check = *watched.check;
    const TimeZone& zone = check.schedule.zone();
    const Evaluation evaluation = evaluate(runs, check, evaluator_.now(), evaluator_.since());
    // The state above is judged from all the runs, but the figures from 30 at most. The minimum
    // keeps the end iterator within a shorter list: 12 runs give 12.
    const std::vector<Run> last30(runs.begin(), runs.begin() + std::min<std::size_t>(runs.size(), 30));
    const RunSummary summary = summarize(last30);
    Json lastRun = nullptr;
    if (!runs.empty()) {
        if (auto job = jobs_.job({watched.job.host, watched.job.name, runs.front().jobId}))
            lastRun = std::move(*job);
    }
    const auto when = [&](const std::optional<TimePoint>& time) {
        return time ? Json(zone.format(*time)) : Json(nullptr);
    };
    return {{"name", watched.job.name},
            {"host", watched.job.host},
            {"state", checkStateName(evaluation.state)},
            {"reason", evaluation.reason},
            {"schedule", check.schedule.none() ? Json(nullptr) : Json(check.schedule.text())},
            {"timezone", zone.name()},
            {"nextExpected", when(evaluation.nextExpected)},
            {"lastRun", lastRun},
            {"lastSuccess", when(summary.lastSuccess)},
            {"lastDuration", seconds(summary.lastDuration)},
            {"medianDuration", seconds(summary.medianDuration)},
            {"successRate", summary.successRate ? Json(*summary.successRate) : Json(nullptr)},
            {"channels", check.channels}};
}

Json CheckViews::checks(const ListQuery& query) const {
    // Held to the end of the method, because a Watched refers to its check by pointer and the set
    // must outlive it.
    const std::shared_ptr<const CheckSet> set = evaluator_.checks();
    const std::vector<Watched> watched = watchedNames(*set, reader_.names());
    const std::optional<JobName> before =
        query.before.empty() ? std::nullopt : std::optional<JobName>(parseNameCursor(query.before));
    // Starts at the first name greater than the cursor, which needs `watched` in the order of
    // JobName's <. The cursor's own name need not be in the list any more for the next page to
    // start at the right place.
    const auto from = std::find_if(watched.begin(), watched.end(), [&](const Watched& w) {
        return !before || *before < w.job;
    });
    Json list = Json::array();
    Json next = nullptr;
    for (auto it = from; it != watched.end(); ++it) {
        // Tested before adding, so `next` is set only when a further name exists. With a limit of
        // 2 and names a, b and c, the loop stops at c and the cursor names b; with a and b alone
        // it stays null. The runs of names beyond the page are not read.
        if (list.size() == query.limit) {
            next = nameCursor(std::prev(it)->job);
            break;
        }
        list.push_back(checkObject(*it, recentRuns(*it)));
    }
    return {{"checks", list}, {"next", next}};
}

std::optional<Json> CheckViews::check(const JobName& name) const {
    const std::shared_ptr<const CheckSet> set = evaluator_.checks();
    // hasRuns is set without knowing, so that recentRuns does ask the reader. An empty answer
    // leads to the lookup below.
    const Watched withRuns{name, &set->checkFor(name.host, name.name), true};
    const std::vector<Run> runs = recentRuns(withRuns);
    if (!runs.empty())
        return checkObject(withRuns, runs);
    // Without run names, the list holds just what the checks themselves name. A name found there
    // is shown with no runs, and one not found gives no object.
    const std::vector<Watched> expected = watchedNames(*set, {});
    const Watched* found = findWatched(expected, name);
    return found ? std::optional<Json>(checkObject(*found, {})) : std::nullopt;
}

std::optional<Json> CheckViews::runs(const JobName& name, const ListQuery& query) const {
    const std::optional<long long> before =
        query.before.empty() ? std::nullopt : std::optional<long long>(runCursor(query.before));
    const RunPage page = reader_.runs(name, query.limit, before);
    // Only a first page can answer that the name is unknown. With a cursor, an empty page is
    // simply the end of the list.
    if (page.runs.empty() && !before && !findWatched(watchedNames(*evaluator_.checks(), {}), name))
        return std::nullopt;
    std::vector<Json> list;
    for (const Run& run : page.runs)
        list.push_back(runObject(run));
    addLaterRuns(name, list);
    // `list` was filled from page.runs in order, so one index serves both. lastHeard looks up a
    // job for each call, and is called for lost runs only.
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]["lastHeard"] = page.runs[i].state == Run::State::lost ? lastHeard(name, page.runs[i]) : Json(nullptr);
    return Json{{"runs", list}, {"next", page.next ? Json(std::to_string(*page.next)) : Json(nullptr)}};
}

} // namespace servlet
} // namespace vrk
