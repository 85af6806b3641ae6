// The alert document and its texts for e-mail.
#include "alerts/AlertDocument.h"

#include <cstdio>
#include <random>

namespace vrk {
namespace servlet {

namespace {

// Builds the JSON document of an alert and renders it as a mail subject and body. alertDocument()
// gathers the facts of a state change, its check and, if there is one, its run; alertSubject() and
// alertText() read only that document, so they agree with what it says. Facts that are not there
// are stored as null and shown as "-". The path helpers encode each part on its own before
// joining.
std::string percentEncoded(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // The two halves of the byte become two hex digits: "/" is 0x2F and gives "%2F". Text
            // in UTF-8 is encoded byte by byte.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AlertJson orNull(const std::optional<std::string>& text) {
    return text ? AlertJson(*text) : AlertJson(nullptr);
}

AlertJson startOf(const Run& run, const TimeZone& zone) {
    // A known point in time is shown in the check's zone; otherwise the run's own start text is
    // passed on unchanged, or null.
    if (run.start)
        return zone.format(*run.start);
    return orNull(run.startTime);
}

std::string text(const AlertJson& value) {
    if (value.is_null())
        return "-";
    // Strings are taken as they are, since dump() would put quotes around them; numbers go through
    // dump().
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "exit 3", "killed by signal 9": a failed run's failure in short, else the reason.
std::string shortFailure(const AlertJson& document) {
    if (!document["failure"].is_string())
        return text(document["reason"]);
    std::string failure = document["failure"].get<std::string>();
    const std::string longForm = "exit status ";
    // Matches at the start only: "exit status 3" becomes "exit 3", while "killed by signal 9"
    // stays as it is.
    if (failure.rfind(longForm, 0) == 0)
        failure = "exit " + failure.substr(longForm.size());
    return failure;
}

} // namespace

bool alerting(CheckState state) {
    return state == CheckState::failed || state == CheckState::lost ||
           state == CheckState::late || state == CheckState::overdue;
}

// Not the opposite of alerting(): a state in neither list gives false in both.
bool recovering(CheckState state) {
    return state == CheckState::up || state == CheckState::running;
}

std::string newAlertId() {
    std::random_device source;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char word[9];
        // Zero-padded to 8 digits, so the four words make an id of 32 characters; the ninth byte
        // of `word` holds the final NUL.
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(source()));
        id += word;
    }
    return id;
}

std::string runPath(const std::string& host, const std::string& name, const std::string& id) {
    // A "/" inside a host, name or id is encoded and so cannot add a path segment.
    return "/jobs/" + percentEncoded(host) + "/" + percentEncoded(name) + "/" + percentEncoded(id);
}

std::string namePath(const std::string& host, const std::string& name) {
    return "/names/" + percentEncoded(host) + "/" + percentEncoded(name);
}

// facts.change and facts.check must not be null, as both are dereferenced unchecked; facts.run may
// be, and then the fields about the run are null.
AlertJson alertDocument(const AlertFacts& facts) {
    const StateChange& change = *facts.change;
    const TimeZone& zone = facts.check->schedule.zone();
    AlertJson document;
    document["id"] = facts.id;
    document["kind"] = facts.kind;
    document["check"] = facts.check->name;
    document["host"] = change.job.host;
    document["name"] = change.job.name;
    document["state"] = checkStateName(change.to);
    document["previousState"] =
        change.from ? AlertJson(checkStateName(*change.from)) : AlertJson(nullptr);
    document["reason"] = change.reason;
    const Run* run = facts.run;
    document["jobId"] = run ? AlertJson(run->jobId) : AlertJson(nullptr);
    document["start"] = run ? startOf(*run, zone) : AlertJson(nullptr);
    const auto duration = run ? run->duration() : std::nullopt;
    document["duration"] = duration ? AlertJson(duration->count()) : AlertJson(nullptr);
    document["exitStatus"] =
        run && run->exitStatus ? AlertJson(*run->exitStatus) : AlertJson(nullptr);
    // Set only for a run whose outcome is failed; shortFailure() falls back to the reason when it
    // is null.
    document["failure"] = run && run->outcome == Run::Outcome::failed ? AlertJson(run->failure())
                                                                       : AlertJson(nullptr);
    // Starts as an empty array, not null, so alertText() can test and walk it even without output
    // lines.
    AlertJson output = AlertJson::array();
    for (const TailLine& line : facts.tail)
        output.push_back(line.stream + ": " + line.text);
    document["output"] = output;
    document["time"] = zone.format(change.at);
    document["url"] = run ? AlertJson(facts.baseUrl + runPath(change.job.host, change.job.name,
                                                                run->jobId))
                          : AlertJson(nullptr);
    document["nameUrl"] = facts.baseUrl + namePath(change.job.host, change.job.name);
    return document;
}

std::string alertSubject(const AlertJson& document) {
    const std::string name = text(document["name"]);
    const std::string host = text(document["host"]);
    if (document["kind"] == "recovery")
        return "[tolv] " + name + " recovered (" + text(document["state"]) + ") on " + host;
    const std::string state = text(document["state"]);
    // Only a failed state has a failure to shorten, as in "[tolv] backup failed on db1: exit 3";
    // other states give the reason.
    const std::string detail = state == "failed" ? shortFailure(document) : text(document["reason"]);
    return "[tolv] " + name + " " + state + " on " + host + ": " + detail;
}

std::string alertText(const AlertJson& document) {
    std::string out;
    // This list fixes the order of the lines in the mail. Each field must be one that
    // alertDocument() sets, because the document is const here and a lookup cannot add a missing
    // one.
    for (const char* field : {"kind", "check", "host", "name", "state", "previousState", "reason",
                              "jobId", "start", "duration", "exitStatus", "failure", "time", "url", "nameUrl",
                              "id"}) {
        out += std::string(field) + ": " + text(document[field]) + "\r\n";
    }
    if (!document["output"].empty()) {
        out += "\r\noutput (last lines):\r\n";
        for (const auto& line : document["output"])
            out += "  " + line.get<std::string>() + "\r\n";
    }
    return out;
}

} // namespace servlet
} // namespace vrk
