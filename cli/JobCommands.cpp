// tolv jobs, show, tail, runs and producers.
#include "Commands.h"
#include "JobSelection.h"
#include "TimeText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

namespace {

// An absent option and one given an empty value both come back as "", so callers treat the two
// alike. Where mere presence matters, as for `follow` in tailCommand, the key is counted in
// `options` instead.
std::string option(const Context& context, const std::string& name) {
    const auto found = context.options.find(name);
    return found == context.options.end() ? "" : found->second;
}

// Returns `fallback` without --limit, else a number from 1 to maxScanned; anything else ends the
// command as a usage error.
std::size_t limitOption(const Context& context, std::size_t fallback) {
    const std::string text = option(context, "limit");
    if (text.empty())
        return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul wraps a minus sign and saturates on overflow: "-1" becomes the largest unsigned
    // long, so the upper bound rejects it as well. The check on `*end` refuses trailing text such
    // as "10x".
    if (*end != '\0' || value < 1 || value > maxScanned)
        throw CommandError(exitUsage, "--limit must be 1 to " + std::to_string(maxScanned) + ", not " + text);
    return value;
}

// An empty value passes, since it means the option sets no filter. A refused one is answered with
// the allowed words in the order given, such as "--state must be one of running, finished, lost,
// not done".
void requireOneOf(const std::string& name, const std::string& value,
                  const std::vector<std::string>& allowed) {
    if (value.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end())
        return;
    std::string list;
    for (const auto& a : allowed)
        list += (list.empty() ? "" : ", ") + a;
    throw CommandError(exitUsage, "--" + name + " must be one of " + list + ", not " + value);
}

// The order of the checks decides: a running job is blue whatever its outcome, and a requeued one
// is yellow even when its state is "lost". Of the rest only the outcome "ok" is green, so a
// finished job without an outcome is red.
Table::Colour stateColour(const Json& job) {
    const std::string state = textOf(job["state"]);
    if (state == "running")
        return Table::Colour::Blue;
    const std::string outcome = textOf(job["outcome"]);
    if (outcome == "requeued")
        return Table::Colour::Yellow;
    if (state == "lost")
        return Table::Colour::Red;
    return outcome == "ok" ? Table::Colour::Green : Table::Colour::Red;
}

// "ok", "failed", "requeued" or the state of a job that has no outcome.
std::string stateText(const Json& job) {
    // The outcome replaces only the state "finished"; a lost job reads "lost" even if it carries
    // an outcome.
    const std::string state = textOf(job["state"]);
    const std::string outcome = textOf(job["outcome"]);
    return state == "finished" && !outcome.empty() ? outcome : state;
}

// A terminal gets the age relative to `context.now`, other output a clock time that doesn't depend
// on when the command ran. Text that can't be read as a time is shown as it came, and null gives
// "".
std::string whenText(const Context& context, const Json& value) {
    const auto seconds = epochSeconds(textOf(value));
    if (!seconds)
        return textOf(value);
    return context.style.terminal ? ago(*seconds, context.now) : clockTime(*seconds, context.utc);
}

// A null endTime counts up to `context.now`: started at 1000 with now at 1600 gives 600. An
// unreadable time, or an end before the start, gives no value, which callers show as an empty
// field rather than a negative duration.
std::optional<long long> runSeconds(const Context& context, const Json& job) {
    const auto start = epochSeconds(textOf(job["startTime"]));
    const auto end = job["endTime"].is_null() ? std::optional<long long>(context.now)
                                              : epochSeconds(textOf(job["endTime"]));
    if (!start || !end || *end < *start)
        return std::nullopt;
    return *end - *start;
}

std::string lastMessageText(const Json& job) {
    const Json& message = job["lastMessage"];
    if (!message.is_object())
        return "";
    return textOf(message["kind"]) + "/" + textOf(message["name"]) + ": " + textOf(message["value"]);
}

// Callers pass braced lists, which become JSON objects because each element is a pair starting
// with a string. The indented form spans several lines, so tailCommand, which writes one message
// per line, doesn't use it.
void writeJson(Context& context, const Json& document) {
    context.out << document.dump(2) << '\n';
}

// A message's arrival position; -1 for one without.
long long seqOf(const Json& message) {
    const auto seq = epochSeconds(textOf(message["seq"]));
    return seq ? *seq : -1;
}

// Every message of a job, oldest first (at most `maxPages` pages of 1000).
std::vector<Json> allMessages(const ServletApi& api, const Json& job, long long after) {
    // Pages arrive newest first, so reading can stop at the first message at or below `after`, and
    // the result is reversed at the end. With `after` 7 and positions 10, 9, 8, 7, 6 the loop
    // keeps 10, 9, 8 and returns 8, 9, 10. A negative `after` sets no such stop; if the page cap
    // is reached, it is the oldest messages that are left out.
    std::vector<Json> newestFirst;
    std::map<std::string, std::string> parameters = {{"limit", "1000"}};
    constexpr int maxPages = 20;
    for (int page = 0; page < maxPages; ++page) {
        const Json answer = api.get(jobPath(job) + "/messages", parameters);
        bool reached = false;
        for (const Json& message : answer["messages"]) {
            if (after >= 0 && seqOf(message) <= after) {
                reached = true;
                break;
            }
            newestFirst.push_back(message);
        }
        if (reached || answer["next"].is_null())
            break;
        parameters["before"] = textOf(answer["next"]);
    }
    return {newestFirst.rbegin(), newestFirst.rend()};
}

// Formats one message for both show and tail. Line breaks and other control characters in the
// value become spaces, tabs excepted, so a value "a\nb" stays on its message's line as "a b".
std::string messageLine(const Context& context, const Json& message) {
    const auto seconds = epochSeconds(textOf(message["updateTime"]));
    const std::string when = seconds ? clockTime(*seconds, context.utc) : textOf(message["updateTime"]);
    std::string value = textOf(message["value"]);
    for (char& c : value) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
        // otherwise be negative and be blanked too.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            c = ' ';
    }
    return when + "  " + textOf(message["kind"]) + "/" + textOf(message["name"]) + "  " + value;
}

// Nearest rank: the value at position ceil(share * count) of the sorted list, counted from 1, so
// the result is a duration that occurred and not an average. Of 4 values the median is the 2nd; of
// 10 values share 0.95 gives rank 10, the largest. `values` must not be empty; it is taken by
// copy, so sorting leaves the caller's order alone.
long long percentile(std::vector<long long> values, double share) {
    std::sort(values.begin(), values.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(share * values.size()));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// What a job's end gives `tolv tail -f` to exit with: its exit status, 1 when it was lost.
int endStatus(const Json& job) {
    if (textOf(job["state"]) == "lost")
        return 1;
    const std::string code = textOf(job["retCode"]);
    char* end = nullptr;
    const long value = std::strtol(code.c_str(), &end, 10);
    // strtol reads "" as 0 with `*end` at the terminator, so without the test for an empty code a
    // job with no exit status would pass for a success.
    if (code.empty() || *end != '\0')
        return 1;
    // An exit status keeps only its low eight bits, so 256 would reach the shell as 0. Values
    // outside 0 to 255 therefore become 1.
    return static_cast<int>(value < 0 || value > 255 ? 1 : value);
}

} // namespace

// All options are checked before selectJobs sends its first request, so a usage error costs no
// call to the servlet. JSON output hands on the jobs as the servlet sent them; the table's state
// and duration are worked out here.
int jobsCommand(Context& context) {
    JobFilter filter;
    filter.state = option(context, "state");
    requireOneOf("state", filter.state, {"running", "finished", "lost"});
    filter.outcome = option(context, "outcome");
    requireOneOf("outcome", filter.outcome, {"ok", "failed", "requeued"});
    filter.nameGlob = option(context, "name");
    filter.hostGlob = option(context, "host");
    if (const std::string since = option(context, "since"); !since.empty()) {
        const auto seconds = parseDuration(since);
        if (!seconds)
            throw CommandError(exitUsage, "--since takes a duration such as 30m, 2h or 7d, not " + since);
        // Turns the duration into an absolute start: with now at 100000 and 7200 seconds, jobs
        // started at 92800 or later stay. selectJobs also drops jobs whose start can't be read
        // once this is set.
        filter.startedAfter = context.now - *seconds;
    }
    filter.limit = limitOption(context, 50);
    const JobSelection selection = selectJobs(context.api, filter);
    if (context.json) {
        writeJson(context, {{"jobs", selection.jobs}, {"next", selection.next}});
        return exitOk;
    }
    Table table;
    table.columns = {"state", "job", "name", "host", "user", "started", "duration", "last message"};
    for (const Json& job : selection.jobs) {
        const auto seconds = runSeconds(context, job);
        table.add({{stateText(job), stateColour(job)},
                   {textOf(job["jobId"])},
                   {textOf(job["databaseName"])},
                   {textOf(job["hostName"])},
                   {textOf(job["execUser"])},
                   {whenText(context, job["startTime"])},
                   {seconds ? duration(*seconds) : ""},
                   {lastMessageText(job), Table::Colour::Dim}});
    }
    writeTable(context.out, table, context.style);
    return exitOk;
}

// The usage the run reported, as one line ("maxrss 51234 KiB, cpuUser 0.120 s, ...").
std::string usageLine(const Json& usage) {
    std::string line;
    if (!usage.is_object())
        return line;
    for (const auto& [name, value] : usage.items()) {
        // Null figures are left out. Every name but "maxrss" is labelled as seconds, so a figure
        // in another unit needs its own case here.
        if (!value.is_null())
            line += (line.empty() ? "" : ", ") + name + " " + textOf(value) + (name == "maxrss" ? " KiB" : " s");
    }
    return line;
}

// findJob may return just a row of the job list, so the detail is fetched by the job's path before
// anything is shown. The JSON holds every message read; the text form shows the last ten.
int showCommand(Context& context) {
    const Json listed = findJob(context.api, context.operands.at(0));
    const Json job = context.api.get(jobPath(listed)); // the detail: with the latest run's output
    const std::vector<Json> messages = allMessages(context.api, job, -1);
    // Its steps and tasks, as the detail lists them: ids that continue its id after a ".".
    const Json parts = job["steps"].is_array() ? job["steps"] : Json::array();
    if (context.json) {
        writeJson(context, {{"job", job}, {"steps", parts}, {"messages", messages}});
        return exitOk;
    }
    std::ostream& out = context.out;
    // Drops the whole line when the value is empty, so the calls below can pass absent fields
    // without checking them first.
    const auto field = [&](const std::string& name, const std::string& value) {
        if (!value.empty())
            out << name << ": " << value << '\n';
    };
    const auto seconds = runSeconds(context, job);
    field("job", textOf(job["databaseHost"]) + "/" + textOf(job["databaseName"]) + "/" +
                     textOf(job["jobId"]));
    field("state", stateText(job));
    field("host", textOf(job["hostName"]));
    field("user", textOf(job["execUser"]));
    field("command", textOf(job["execPath"]));
    for (const char* time : {"startTime", "endTime"}) {
        if (const auto at = epochSeconds(textOf(job[time]))) {
            // The std::string makes this a comparison of text; two `const char*` would be compared
            // by address.
            field(time == std::string("startTime") ? "started" : "ended",
                  clockTime(*at, context.utc) + " (" + ago(*at, context.now) + ")");
        }
    }
    field("duration", seconds ? duration(*seconds) : "");
    // Without the test an absent tStat would still leave the joining space, which `field` would
    // not take for empty.
    field("end", textOf(job["tStat"]).empty() ? "" : textOf(job["tStat"]) + " " + textOf(job["retCode"]));
    for (const Json& part : parts)
        field("step " + textOf(part["jobId"]), stateText(part));
    // The conditional yields a temporary, not a reference into `job`; binding it to a const
    // reference keeps it alive to the end of the function.
    const Json& run = job.contains("run") ? job["run"] : Json();
    field("resources", usageLine(run.is_object() ? run["usage"] : Json()));
    if (run.is_object()) {
        for (const Json& gap : run["gaps"])
            field("gap", textOf(gap["kind"]) + " " + textOf(gap["value"]) + " s");
    }
    constexpr std::size_t shownMessages = 10;
    if (!messages.empty()) {
        out << "\nlast messages:\n";
        // With 25 messages this starts at index 15. The comparison comes first because the sizes
        // are unsigned: 4 - 10 would wrap to a huge index.
        const std::size_t first = messages.size() > shownMessages ? messages.size() - shownMessages : 0;
        for (std::size_t i = first; i < messages.size(); ++i)
            out << "  " << messageLine(context, messages[i]) << '\n';
    }
    if (run.is_object()) {
        for (const Json& stream : run["output"]) {
            const std::string name = textOf(stream["stream"]);
            out << "\n" << name << (name == "stderr" ? " (marked !)" : "") << ":\n";
            for (const Json& line : stream["lines"])
                out << (name == "stderr" ? "! " : "  ") << textOf(line["text"]) << '\n';
        }
    }
    return exitOk;
}

// Prints the messages there are and, with --follow, polls once a second while the job's state is
// "running". Only then does the exit status come from the job, through endStatus; without --follow
// it is exitOk however the job ended.
int tailCommand(Context& context) {
    const bool follow = context.options.count("follow") != 0;
    Json job = findJob(context.api, context.operands.at(0));
    // The highest position printed so far, which `print` updates and the next allMessages call
    // takes as its lower bound, so that polls don't repeat messages. While it is -1, a poll reads
    // from the start.
    long long lastSeq = -1;
    const auto print = [&](const std::vector<Json>& messages) {
        for (const Json& message : messages) {
            if (context.json)
                context.out << message.dump() << '\n';
            else
                context.out << messageLine(context, message) << '\n';
            lastSeq = std::max(lastSeq, seqOf(message));
        }
        // Flushed after each batch, so that a reader at the end of a pipe sees new messages
        // without waiting for a full buffer.
        context.out.flush();
    };
    print(allMessages(context.api, job, -1));
    if (!follow)
        return exitOk;
    while (textOf(job["state"]) == "running") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        job = context.api.get(jobPath(job));
        print(allMessages(context.api, job, lastSeq));
    }
    // One more read after the job has left "running" picks up messages that arrived since the last
    // one, including when the loop never ran.
    print(allMessages(context.api, job, lastSeq));
    return endStatus(job);
}

namespace {

// `host` is the database host that the name belongs to, not the host a run was executed on.
struct JobName {
    std::string host, name;
};

// The job name `runs` means: HOST/NAME, or NAME under the one database host whose jobs carry it
// (of several, the one --host matches).
JobName runsName(const Context& context) {
    const std::string& operand = context.operands.at(0);
    // Splits at the first slash, so "db1/a/b" means host "db1" and name "a/b". No request is made
    // here; a name without runs shows up later, in runsCommand.
    if (const std::size_t slash = operand.find('/'); slash != std::string::npos)
        return {operand.substr(0, slash), operand.substr(slash + 1)};
    JobFilter filter;
    filter.nameGlob = operand;
    filter.limit = 200;
    std::set<std::string> hosts;
    for (const Json& job : selectJobs(context.api, filter).jobs) {
        // The filter takes the operand as a shell pattern and may let other names through, so the
        // exact comparison decides which hosts count.
        if (textOf(job["databaseName"]) == operand)
            hosts.insert(textOf(job["databaseHost"]));
    }
    // --host is consulted only to settle several hosts, and only if it leaves exactly one. With
    // db1 and db2, "db2" settles it, while "db*", a pattern matching neither or no --host keeps
    // both, and the error below lists them.
    if (hosts.size() > 1) {
        std::set<std::string> matching;
        for (const std::string& host : hosts) {
            if (globMatches(option(context, "host"), host))
                matching.insert(host);
        }
        if (matching.size() == 1)
            hosts = matching;
    }
    if (hosts.empty())
        throw CommandError(exitNotFound, "no runs of " + operand + " at " + context.api.base());
    if (hosts.size() > 1) {
        std::string names;
        for (const std::string& host : hosts)
            names += (names.empty() ? "" : ", ") + host + "/" + operand;
        throw CommandError(exitUsage, "job name " + operand + " is on several database hosts; name one of " + names);
    }
    return {*hosts.begin(), operand};
}

// The name's runs, newest first, as the servlet lists them (steps and tasks are no runs); with
// --host, those of a matching database host or run host.
std::vector<Json> runsOf(const Context& context, const JobName& name, std::size_t limit) {
    const std::string glob = option(context, "host");
    // An empty pattern, or one matching the database host, admits every run; otherwise each run's
    // own hostName must match.
    const bool everyRun = globMatches(glob, name.host);
    const std::string path = "/api/v1/names/" + urlEncoded(name.host) + "/" + urlEncoded(name.name) + "/runs";
    std::map<std::string, std::string> parameters = {{"limit", std::to_string(std::min<std::size_t>(limit, 1000))}};
    std::vector<Json> runs;
    // Ends at the limit, at a null cursor or after 50 pages (50000 / 1000), whichever comes first.
    for (std::size_t page = 0; page < maxScanned / 1000 && runs.size() < limit; ++page) {
        const Json answer = context.api.get(path, parameters);
        for (const Json& run : answer["runs"]) {
            if (runs.size() < limit && (everyRun || globMatches(glob, textOf(run["hostName"]))))
                runs.push_back(run);
        }
        if (answer["next"].is_null())
            break;
        parameters["before"] = textOf(answer["next"]);
    }
    return runs;
}

} // namespace

int runsCommand(Context& context) {
    const JobName name = runsName(context);
    const std::vector<Json> runs = runsOf(context, name, limitOption(context, 100));
    if (runs.empty())
        throw CommandError(exitNotFound, "no runs of " + name.host + "/" + name.name + " at " + context.api.base());
    std::vector<long long> durations;
    for (const Json& run : runs) {
        // The figures use the servlet's own `duration` and skip runs where it is no integer. The
        // table's column comes from runSeconds, which counts a run without an end up to now, so it
        // can show durations that the median leaves out.
        if (run["duration"].is_number_integer())
            durations.push_back(run["duration"].get<long long>());
    }
    if (context.json) {
        Json summary = {{"host", name.host}, {"name", name.name}, {"runs", runs}};
        // percentile needs at least one value, so without durations both figures are null.
        summary["medianDuration"] = durations.empty() ? Json(nullptr) : Json(percentile(durations, 0.5));
        summary["p95Duration"] = durations.empty() ? Json(nullptr) : Json(percentile(durations, 0.95));
        writeJson(context, summary);
        return exitOk;
    }
    Table table;
    table.columns = {"outcome", "job", "host", "started", "duration", "exit"};
    for (const Json& run : runs) {
        const auto seconds = runSeconds(context, run);
        table.add({{stateText(run), stateColour(run)},
                   {textOf(run["jobId"])},
                   {textOf(run["hostName"])},
                   {whenText(context, run["startTime"])},
                   {seconds ? duration(*seconds) : ""},
                   {textOf(run["exitStatus"])}});
    }
    writeTable(context.out, table, context.style);
    if (durations.empty())
        return exitOk;
    // On a terminal the figures follow the table; elsewhere they go to standard error, so that
    // every line of standard output stays a row of the table.
    const std::string figures = std::to_string(durations.size()) + " finished runs: median " +
                                duration(percentile(durations, 0.5)) + ", p95 " +
                                duration(percentile(durations, 0.95));
    if (context.style.terminal) {
        context.out << "\n" << figures << '\n';
    } else {
        // Flushed first, so that the table comes before the figures when both streams lead to the
        // same place.
        context.out.flush();
        context.err << figures << '\n';
    }
    return exitOk;
}

// Collects the pages before writing anything, so the JSON form is a single document. Without
// --limit it reads up to maxScanned producers.
int producersCommand(Context& context) {
    std::vector<Json> producers;
    std::map<std::string, std::string> parameters = {{"limit", "1000"}};
    const std::size_t limit = limitOption(context, maxScanned);
    for (std::size_t page = 0; page < maxScanned / 1000 && producers.size() < limit; ++page) {
        const Json answer = context.api.get("/api/v1/producers", parameters);
        for (const Json& producer : answer["producers"]) {
            // Pages are always requested at 1000, so the last one may hold more than is wanted: a
            // limit of 1500 takes 500 from the second page.
            if (producers.size() < limit)
                producers.push_back(producer);
        }
        if (answer["next"].is_null())
            break;
        parameters["before"] = textOf(answer["next"]);
    }
    if (context.json) {
        writeJson(context, {{"producers", producers}});
        return exitOk;
    }
    Table table;
    table.columns = {"id", "table", "predicate", "lease left", "rows"};
    for (const Json& p : producers) {
        // Whole thousands only: 90500 becomes 90 for `duration`. The -1 stands for a timeLeft that
        // is no number and leaves the cell empty.
        const long long left = p["timeLeft"].is_number() ? p["timeLeft"].get<long long>() / 1000 : -1;
        table.add({{textOf(p["id"])}, {textOf(p["tableName"])}, {textOf(p["predicate"])},
                   {left >= 0 ? duration(left) : ""}, {textOf(p["rowsKept"])}});
    }
    writeTable(context.out, table, context.style);
    return exitOk;
}
