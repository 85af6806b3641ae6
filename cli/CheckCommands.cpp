// tolv checks, check and alerts.
#include "Commands.h"
#include "JobSelection.h"
#include "TimeText.h"

#include <set>

namespace {

// The values --state accepts. A new state also needs a place in checkColour, in stateStatus and in
// the message of checksCommand, which spells the list out by hand.
const std::set<std::string> checkStates = {"up", "running", "failed", "lost", "late", "overdue", "new"};

// A state not named here falls through to red, together with failed and lost.
Table::Colour checkColour(const std::string& state) {
    if (state == "up")
        return Table::Colour::Green;
    if (state == "running" || state == "new")
        return Table::Colour::Blue;
    if (state == "late" || state == "overdue")
        return Table::Colour::Yellow;
    return Table::Colour::Red;
}

// Takes a time as a number of epoch seconds, as text holding epoch seconds or as ISO text, tried
// in that order; text that is none of these is returned as it stands. A terminal gets the age
// relative to context.now, other output a clock time, which does not depend on when the command
// ran.
std::string timeText(const Context& context, const Json& value) {
    if (value.is_number())
        return context.style.terminal ? ago(value.get<long long>(), context.now)
                                      : clockTime(value.get<long long>(), context.utc);
    auto seconds = epochSeconds(textOf(value));
    if (!seconds)
        seconds = isoSeconds(textOf(value));
    if (!seconds)
        return textOf(value);
    return context.style.terminal ? ago(*seconds, context.now) : clockTime(*seconds, context.utc);
}

// Collects the pages into one list by sending each answer's "next" back as "before". The page
// limit ends the loop even if the server never stops sending a "next".
std::vector<Json> allChecks(const ServletApi& api) {
    std::vector<Json> checks;
    std::map<std::string, std::string> parameters;
    constexpr int maxPages = 100;
    for (int page = 0; page < maxPages; ++page) {
        const Json answer = api.get("/api/v1/checks", parameters);
        for (const Json& check : answer["checks"])
            checks.push_back(check);
        // A missing "next" and a null one both end the list; contains is asked first so that the
        // const answer is not indexed by an absent key.
        if (!answer.contains("next") || answer["next"].is_null())
            break;
        parameters["before"] = textOf(answer["next"]);
    }
    return checks;
}

// The check `name` names: "HOST/NAME", or a name that one check has.
Json findCheck(const ServletApi& api, const std::string& name) {
    // Only the first slash separates: "web1/backup/daily" asks for host "web1" and name
    // "backup/daily". The parts are encoded one by one so that the slash joining them stays a path
    // separator.
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos)
        return api.get("/api/v1/checks/" + urlEncoded(name.substr(0, slash)) + "/" +
                       urlEncoded(name.substr(slash + 1)));
    // A bare name has no host to ask for, so every check is fetched and compared by exact name;
    // two matches are refused rather than one being picked.
    std::vector<Json> found;
    for (const Json& check : allChecks(api)) {
        if (textOf(check["name"]) == name)
            found.push_back(check);
    }
    if (found.empty())
        throw CommandError(exitNotFound, "no check " + name + " at " + api.base());
    if (found.size() > 1)
        throw CommandError(exitUsage, "check " + name + " is on several hosts; name it HOST/" + name);
    return found.front();
}

// "delivered 5 min ago", "pending: attempt 3, next in 2 min: <error>", "undelivered: <error>".
std::string deliveryText(const Context& context, const Json& delivery) {
    const std::string state = textOf(delivery["state"]);
    const std::string error = textOf(delivery["lastError"]);
    if (state == "delivered")
        return "delivered " + timeText(context, delivery["delivered"]);
    if (state == "pending") {
        return "pending: attempt " + textOf(delivery["attempts"]) + ", next " +
               timeText(context, delivery["nextAttempt"]) + (error.empty() ? "" : ": " + error);
    }
    return state + (error.empty() ? "" : ": " + error);
}

// 0 up or running, 1 late or overdue, 2 failed or lost, 3 anything else.
int stateStatus(const std::string& state) {
    if (state == "up" || state == "running")
        return 0;
    if (state == "late" || state == "overdue")
        return 1;
    if (state == "failed" || state == "lost")
        return 2;
    return 3;
}

// Builds a line such as "TOLV WARNING - backup late, last success 5 min ago | duration=42s". What
// follows the bar is performance data in the Nagios plugin format, so it has to come last.
std::string nagiosLine(const Context& context, const Json& check) {
    // Indexed by stateStatus, so the order must match its 0 to 3: "late" gives 1 and WARNING,
    // "new" gives 3 and UNKNOWN.
    static const char* words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    const std::string state = textOf(check["state"]);
    std::string line = std::string("TOLV ") + words[stateStatus(state)] + " - " +
                       textOf(check["name"]) + " " + state;
    const Json& success = check["lastSuccess"];
    const auto seconds = success.is_number() ? std::optional<long long>(success.get<long long>())
                                             : isoSeconds(textOf(success));
    // The reason is shown only when no last success could be read, so a failed check that once
    // succeeded shows the time instead.
    if (seconds)
        line += ", last success " + ago(*seconds, context.now);
    else if (!textOf(check["reason"]).empty())
        line += ", " + textOf(check["reason"]);
    if (check["lastDuration"].is_number())
        line += " | duration=" + std::to_string(check["lastDuration"].get<long long>()) + "s";
    return line;
}

} // namespace

int checksCommand(Context& context) {
    const auto found = context.options.find("state");
    const std::string wanted = found == context.options.end() ? "" : found->second;
    // Refused before any request is made; an empty value counts as no filter.
    if (!wanted.empty() && !checkStates.count(wanted))
        throw CommandError(exitUsage, "--state must be up, running, failed, lost, late, overdue or new, not " + wanted);
    std::vector<Json> checks;
    // The filter runs here, not on the server, so all pages are read even for one state, and the
    // JSON output is filtered as the table is.
    for (const Json& check : allChecks(context.api)) {
        if (wanted.empty() || textOf(check["state"]) == wanted)
            checks.push_back(check);
    }
    if (context.json) {
        context.out << Json({{"checks", checks}}).dump(2) << '\n';
        return exitOk;
    }
    Table table;
    table.columns = {"state", "name", "host", "reason", "next expected", "last success"};
    for (const Json& check : checks) {
        const std::string state = textOf(check["state"]);
        table.add({{state, checkColour(state)},
                   {textOf(check["name"])},
                   {textOf(check["host"])},
                   {textOf(check["reason"])},
                   {timeText(context, check["nextExpected"])},
                   {timeText(context, check["lastSuccess"])}});
    }
    writeTable(context.out, table, context.style);
    return exitOk;
}

// Exits by the check's state, also when only the line is asked for; a check that cannot be read
// is unknown (3), as a monitoring plugin reports it.
int checkCommand(Context& context) {
    const bool nagios = context.options.count("nagios") != 0;
    Json check;
    try {
        check = findCheck(context.api, context.operands.at(0));
    } catch (const CommandError& e) {
        // With --nagios a name that is not found or is on several hosts gives the UNKNOWN line and
        // 3; otherwise the error goes on to the caller with its own exit status.
        if (!nagios)
            throw;
        context.out << "TOLV UNKNOWN - " << e.what() << '\n';
        return 3;
    }
    const std::string state = textOf(check["state"]);
    // Tested before context.json, so --nagios wins when both are set.
    if (nagios) {
        context.out << nagiosLine(context, check) << '\n';
    } else if (context.json) {
        context.out << check.dump(2) << '\n';
    } else {
        // Skips empty values, so a detail the check lacks leaves no bare label behind.
        const auto field = [&](const std::string& name, const std::string& value) {
            if (!value.empty())
                context.out << name << ": " << value << '\n';
        };
        field("check", textOf(check["host"]) + "/" + textOf(check["name"]));
        field("state", state);
        field("reason", textOf(check["reason"]));
        field("schedule", textOf(check["schedule"]) + (check["timezone"].is_null() ? "" : " (" + textOf(check["timezone"]) + ")"));
        field("next expected", timeText(context, check["nextExpected"]));
        field("last success", timeText(context, check["lastSuccess"]));
        if (check["lastDuration"].is_number())
            field("last duration", duration(check["lastDuration"].get<long long>()));
        if (check["medianDuration"].is_number())
            field("median duration", duration(check["medianDuration"].get<long long>()));
        // The rate is a fraction; adding 0.5 before the cast rounds to the nearest percent: 0.987
        // becomes 99.2 and prints as 99 %.
        if (check["successRate"].is_number())
            field("success rate", std::to_string(static_cast<int>(check["successRate"].get<double>() * 100 + 0.5)) + " %");
        if (check["lastRun"].is_object())
            field("last run", textOf(check["lastRun"]["jobId"]) + " " + textOf(check["lastRun"]["state"]));
    }
    return stateStatus(state);
}

// Pages through the alerts as allChecks does, asking for 1000 at a time over at most 50 pages,
// then prints them as JSON or as a table with one row per delivery.
int alertsCommand(Context& context) {
    const bool undelivered = context.options.count("undelivered") != 0;
    std::vector<Json> alerts;
    std::map<std::string, std::string> parameters = {{"limit", "1000"}};
    constexpr int maxPages = 50;
    for (int page = 0; page < maxPages; ++page) {
        const Json answer = context.api.get("/api/v1/alerts", parameters);
        for (const Json& alert : answer["alerts"]) {
            // True once one delivery is in a state other than "delivered", so those given up count
            // as well as those still being tried. An alert without deliveries stays false and is
            // left out under --undelivered.
            bool pending = false;
            for (const Json& delivery : alert["deliveries"])
                pending = pending || textOf(delivery["state"]) != "delivered";
            if (!undelivered || pending)
                alerts.push_back(alert);
        }
        if (answer["next"].is_null())
            break;
        parameters["before"] = textOf(answer["next"]);
    }
    if (context.json) {
        context.out << Json({{"alerts", alerts}}).dump(2) << '\n';
        return exitOk;
    }
    Table table;
    table.columns = {"time", "check", "state", "reason", "channel", "delivery"};
    for (const Json& alert : alerts) {
        const std::string state = textOf(alert["state"]);
        // The filter above works on whole alerts: one delivered on one channel and pending on
        // another gives two rows, even under --undelivered. An alert without deliveries gets no
        // row, though the JSON output has it.
        for (const Json& delivery : alert["deliveries"]) {
            table.add({{timeText(context, alert["created"])},
                       {textOf(alert["host"]) + "/" + textOf(alert["name"])},
                       {state, checkColour(state)},
                       {textOf(alert["reason"])},
                       {textOf(delivery["channel"])},
                       {deliveryText(context, delivery)}});
        }
    }
    writeTable(context.out, table, context.style);
    return exitOk;
}
