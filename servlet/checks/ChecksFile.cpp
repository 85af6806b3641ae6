// The checks file read with toml++: each [[channel]] and [[check]] table is
// walked key by key, so that an unknown key, a wrong type or a bad value is
// reported with the line of the key that holds it.
#include "checks/ChecksFile.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vrk {
namespace servlet {

namespace {

// Upper bound for failures_before_alert; it also keeps the 64-bit TOML integer well inside an int
// when readFailures narrows it.
constexpr int maxFailuresBeforeAlert = 1000;
constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

// Converts TOML nodes to plain values and turns each mismatch into a ChecksFileError carrying the
// source name and a line. It keeps no state besides that name, so one const Reader serves the
// whole parse.
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const toml::node& node, const std::string& reason) const {
        fail(node.source().begin.line, reason);
    }
    [[noreturn]] void fail(std::size_t line, const std::string& reason) const {
        throw ChecksFileError(source_ + ":" + std::to_string(line) + ": " + reason);
    }

    std::string text(const toml::node& node, const std::string& key) const {
        if (!node.is_string())
            fail(node, key + " must be a string");
        return *node.value<std::string>();
    }
    std::vector<std::string> texts(const toml::node& node, const std::string& key) const {
        const toml::array* list = node.as_array();
        if (!list)
            fail(node, key + " must be a list of strings");
        std::vector<std::string> out;
        // Items are read through text(), so a wrong item is reported on its own line, which in a
        // list spread over several lines differs from the line of the key.
        for (const toml::node& item : *list)
            out.push_back(text(item, "each of " + key));
        return out;
    }
    Seconds duration(const toml::node& node, const std::string& key) const {
        try {
            // A value that is not a string makes text() throw ChecksFileError, which is not a
            // ScheduleError and so passes the catch below untouched; only parseDuration's
            // complaint gets the key and line added.
            return parseDuration(text(node, key));
        } catch (const ScheduleError& e) {
            fail(node, key + ": " + e.what());
        }
    }
    // Accepts the value if it starts with one of `schemes`, compared case-sensitively. Nothing
    // after the scheme is examined here.
    std::string url(const toml::node& node, const std::string& key,
                    const std::vector<const char*>& schemes) const {
        const std::string value = text(node, key);
        for (const char* scheme : schemes) {
            const std::size_t length = std::strlen(scheme);
            if (value.size() > length && value.compare(0, length, scheme) == 0)
                return value;
        }
        std::string names;
        for (const char* scheme : schemes)
            names += (names.empty() ? "" : " or ") + std::string(scheme);
        fail(node, key + " must be a URL beginning with " + names); // the URL is not shown
    }

    const std::string& source() const { return source_; }

private:
    std::string source_;
};

using Keys = std::set<std::string>;

// Called before a table's values are read, so that a misspelt optional key is an error and not a
// silently kept default. The known keys are listed alphabetically in the message, because Keys is
// an ordered set.
void refuseUnknownKeys(const Reader& reader, const toml::table& table, const Keys& known,
                       const std::string& what) {
    for (auto&& [key, node] : table) {
        if (!known.count(std::string(key.str()))) {
            std::string list;
            for (const auto& name : known)
                list += (list.empty() ? "" : ", ") + name;
            reader.fail(node, "unknown key '" + std::string(key.str()) + "' in " + what +
                                  " (known: " + list + ")");
        }
    }
}

const toml::node& required(const Reader& reader, const toml::table& table, const char* key,
                           const std::string& what) {
    const toml::node* node = table.get(key);
    if (!node)
        reader.fail(table, what + " needs " + key);
    return *node;
}

// The non-empty name of a [[header]] table.
std::string nameOf(const Reader& reader, const toml::table& table, const std::string& header) {
    const std::string name = reader.text(required(reader, table, "name", header), "name");
    if (name.empty())
        reader.fail(table, header + " name must not be empty");
    return name;
}

// One way of delivery: the key that selects it in a [[channel]] table and the URL beginnings
// accepted for it. readChannel works from this table, but the key must also be in its list of
// known keys.
struct ChannelKind {
    const char* key;
    Channel::Kind kind;
    std::vector<const char*> schemes;
};

const std::vector<ChannelKind> channelKinds = {
    {"webhook", Channel::Kind::webhook, {"http://", "https://"}},
    {"smtp", Channel::Kind::smtp, {"smtp://", "smtps://"}},
    {"alertmanager", Channel::Kind::alertmanager, {"http://", "https://"}},
};

// Reads one [[channel]] table. The kind is settled first, because the rules for secret, from and
// to depend on it.
Channel readChannel(const Reader& reader, const toml::table& table) {
    refuseUnknownKeys(reader, table, {"name", "webhook", "secret", "smtp", "from", "to", "alertmanager"},
                      "[[channel]]");
    Channel channel;
    channel.line = table.source().begin.line;
    channel.name = nameOf(reader, table, "[[channel]]");
    const std::string what = "channel '" + channel.name + "'";
    // Matches are counted and the loop does not stop at the first one, so a table holding both
    // webhook and smtp gives 2 and is refused, as is one with neither. Until that test passes,
    // `kind` and `url` are only those of the last match.
    int kinds = 0;
    for (const ChannelKind& kind : channelKinds) {
        if (const toml::node* node = table.get(kind.key)) {
            ++kinds;
            channel.kind = kind.kind;
            channel.url = reader.url(*node, kind.key, kind.schemes);
        }
    }
    if (kinds != 1)
        reader.fail(table, what + " needs exactly one of webhook, smtp or alertmanager");
    if (const toml::node* node = table.get("secret")) {
        if (channel.kind != Channel::Kind::webhook)
            reader.fail(*node, what + ": secret is for a webhook only");
        channel.secret = reader.text(*node, "secret");
    }
    const bool smtp = channel.kind == Channel::Kind::smtp;
    // For smtp both keys become mandatory, for the other kinds both are forbidden. The reads below
    // rely on this loop: once it has passed with smtp, neither get() can return null.
    for (const char* key : {"from", "to"}) {
        if (table.get(key) && !smtp)
            reader.fail(*table.get(key), what + ": " + key + " is for smtp only");
        if (!table.get(key) && smtp)
            reader.fail(table, what + " needs " + key + " with smtp");
    }
    if (smtp) {
        channel.from = reader.text(*table.get("from"), "from");
        channel.to = reader.texts(*table.get("to"), "to");
        // An empty list is a valid list of strings for texts(), so it has to be refused
        // separately.
        if (channel.to.empty())
            reader.fail(*table.get("to"), what + ": to needs at least one address");
    }
    return channel;
}

// Builds the schedule from at most one of `schedule` and `every`. With neither, the check still
// gets a Schedule that carries the zone but no start times.
Schedule readSchedule(const Reader& reader, const toml::table& table, const std::string& what) {
    // Stays UTC when the table has no timezone key. The zone is resolved first because all three
    // forms of Schedule below take it.
    TimeZone zone;
    if (const toml::node* node = table.get("timezone")) {
        try {
            zone = TimeZone::named(reader.text(*node, "timezone"));
        } catch (const ScheduleError& e) {
            reader.fail(*node, what + ": timezone: " + e.what());
        }
    }
    const toml::node* cron = table.get("schedule");
    const toml::node* every = table.get("every");
    if (cron && every)
        reader.fail(*every, what + " has both schedule and every; give one");
    if (every)
        return Schedule::every(reader.duration(*every, "every"), zone);
    if (!cron)
        return Schedule(zone);
    try {
        return Schedule::cron(CronExpression::parse(reader.text(*cron, "schedule")), zone);
    } catch (const ScheduleError& e) {
        reader.fail(*cron, what + ": schedule: " + e.what());
    }
}

int readFailures(const Reader& reader, const toml::node& node) {
    // value_exact does no conversion, so 3 is accepted while 3.0 and "3" are refused with the same
    // message as an integer out of range.
    const auto value = node.value_exact<int64_t>();
    if (!value || *value < 1 || *value > maxFailuresBeforeAlert) {
        reader.fail(node, "failures_before_alert must be an integer from 1 to " +
                              std::to_string(maxFailuresBeforeAlert));
    }
    return static_cast<int>(*value);
}

// Reads one [[check]] table. An absent optional key leaves the default that Check declares, so a
// missing host stays empty and matches every host. `channels` must already hold all channels of
// the file, since names are resolved against it here.
Check readCheck(const Reader& reader, const toml::table& table,
                const std::map<std::string, Channel>& channels) {
    refuseUnknownKeys(reader, table,
                      {"name", "host", "schedule", "every", "timezone", "grace", "max_runtime",
                       "failures_before_alert", "channels"},
                      "[[check]]");
    Check check;
    check.line = table.source().begin.line;
    check.name = nameOf(reader, table, "[[check]]");
    const std::string what = "check '" + check.name + "'";
    if (const toml::node* node = table.get("host"))
        check.host = reader.text(*node, "host");
    check.schedule = readSchedule(reader, table, what);
    if (const toml::node* node = table.get("grace"))
        check.grace = reader.duration(*node, "grace");
    if (const toml::node* node = table.get("max_runtime"))
        check.maxRuntime = reader.duration(*node, "max_runtime");
    if (const toml::node* node = table.get("failures_before_alert"))
        check.failuresBeforeAlert = readFailures(reader, *node);
    if (const toml::node* node = table.get("channels")) {
        check.channels = reader.texts(*node, "channels");
        // Only the names are stored in the check; testing them now means a name kept in
        // check.channels belongs to a declared channel.
        for (const auto& name : check.channels) {
            if (!channels.count(name))
                reader.fail(*node, what + ": unknown channel '" + name + "'");
        }
    }
    return check;
}

// The tables of the array `key` ([[key]]), or none.
std::vector<const toml::table*> tablesOf(const Reader& reader, const toml::table& root,
                                         const char* key) {
    std::vector<const toml::table*> out;
    const toml::node* node = root.get(key);
    if (!node)
        return out;
    if (!node->is_array_of_tables())
        reader.fail(*node, std::string(key) + " must be written as [[" + key + "]] tables");
    // The pointers refer into `root`, which must outlive the returned vector. as_table() cannot
    // give null here, as the array was just found to hold only tables.
    for (const toml::node& item : *node->as_array())
        out.push_back(item.as_table());
    return out;
}

// Whether fnmatch reads `text` as a pattern: a backslash escapes the character after it.
bool hasGlob(const std::string& text) {
    return text.find_first_of("*?[\\") != std::string::npos;
}

// Reads the whole file into memory as raw bytes. An empty file is no error: it gives an empty
// text, which parses to a set with the default check alone.
std::string readFile(const std::string& path) {
    std::error_code error;
    // The error_code overload does not throw; if the path cannot be examined it returns false, and
    // the open below reports the failure. Directories are singled out because opening one as a
    // stream can succeed on some systems.
    if (std::filesystem::is_directory(path, error))
        throw ChecksFileError("cannot read checks file " + path + ": it is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ChecksFileError("cannot read checks file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // The limit is inclusive: a file of exactly 4194304 bytes is accepted.
    if (in.bad() || text.str().size() > maxFileBytes)
        throw ChecksFileError("cannot read checks file " + path + ": unreadable or larger than " +
                              std::to_string(maxFileBytes) + " bytes");
    return text.str();
}

} // namespace

// Both globs must match the entire string, with case. With flags 0, `*` also matches slashes and
// leading dots, so "backup*" applies to "backup/db1".
bool Check::applies(const std::string& databaseHost, const std::string& databaseName) const {
    return fnmatch(name.c_str(), databaseName.c_str(), 0) == 0 &&
           (!host || fnmatch(host->c_str(), databaseHost.c_str(), 0) == 0);
}

// A literal name with a host pattern is not literal: name "nightly" with host "db*" may stand for
// several jobs. With no host given, the name alone decides.
bool Check::literal() const {
    return !hasGlob(name) && (!host || !hasGlob(*host));
}

CheckSet::CheckSet() = default;

CheckSet CheckSet::fromFile(const std::string& path) {
    return fromText(readFile(path), path);
}

// Parses, reads the channels, then the checks, then builds the index. The first error ends the
// work with an exception, so no partly filled set is returned.
CheckSet CheckSet::fromText(const std::string& text, const std::string& source) {
    const Reader reader(source);
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        reader.fail(e.source().begin.line, std::string(e.description()));
    }
    refuseUnknownKeys(reader, root, {"channel", "check"}, "the checks file");
    CheckSet set;
    set.source_ = source;
    std::map<std::string, Channel> byName;
    // Channels are read before checks whatever their order in the file, so a [[check]] may use a
    // [[channel]] written below it.
    for (const toml::table* table : tablesOf(reader, root, "channel")) {
        Channel channel = readChannel(reader, *table);
        if (byName.count(channel.name)) {
            reader.fail(*table, "channel '" + channel.name + "' is declared twice (first on line " +
                                    std::to_string(byName[channel.name].line) + ")");
        }
        // The map gets a copy, for looking up names and the line of a first declaration; the
        // vector then takes the original and keeps file order.
        byName[channel.name] = channel;
        set.channels_.push_back(std::move(channel));
    }
    for (const toml::table* table : tablesOf(reader, root, "check"))
        set.checks_.push_back(readCheck(reader, *table, byName));
    // Must follow the last push_back, because the index records positions in checks_.
    set.index();
    return set;
}

// Sorts on the name alone, since that is the lookup key in checkFor; a literal name with a host
// pattern still goes to byLiteralName_. Positions are stored instead of pointers, so they stay
// right when the set is copied or moved.
void CheckSet::index() {
    for (std::size_t i = 0; i < checks_.size(); ++i) {
        if (!hasGlob(checks_[i].name))
            byLiteralName_[checks_[i].name].push_back(i);
        else
            patterned_.push_back(i);
    }
}

// Finds the lowest position that applies by comparing the best literal match with the patterned
// checks before it. The reference returned points into this set and is valid only while the set
// lives.
const Check& CheckSet::checkFor(const std::string& databaseHost,
                                const std::string& databaseName) const {
    // The size stands for "none found"; it also lets the loop below run through all patterned
    // checks when no literal one applies.
    std::size_t first = checks_.size();
    const auto literal = byLiteralName_.find(databaseName);
    if (literal != byLiteralName_.end()) {
        // Several checks may share a name and differ by host, so each is tested in full; the first
        // that applies is the earliest in the file.
        for (const std::size_t i : literal->second) {
            if (checks_[i].applies(databaseHost, databaseName)) {
                first = i;
                break;
            }
        }
    }
    for (const std::size_t i : patterned_) {
        // A patterned check after the literal match cannot win. With a literal match at 5 and
        // patterns at 2 and 7, position 2 is tested, and 7 ends the loop.
        if (i >= first)
            break;
        if (checks_[i].applies(databaseHost, databaseName)) {
            first = i;
            break;
        }
    }
    return first < checks_.size() ? checks_[first] : default_;
}

} // namespace servlet
} // namespace vrk
