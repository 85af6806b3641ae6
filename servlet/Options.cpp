// The servlet's options as one table: each entry names the option, its value,
// its help line and how it sets ServletOptions. A new option is one entry.
#include "Options.h"

#include "http/ServedNames.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <vector>

namespace vrk {
namespace servlet {

namespace {

// Turns the command line into ServletOptions by way of one table, which both the parser and the
// usage text read. parseOptions splits each argument into name and value, finds the entry and
// calls its set function, which checks the text and stores the result or throws UsageError. Rules
// that join two options are checked only after the last argument. A null value marks a flag: it
// takes no argument, and its set function is handed an empty string.
struct Option {
    const char* name;
    const char* value; // null for a flag
    const char* help;
    std::function<void(ServletOptions&, const std::string&)> set;
};

// Parses the whole text as a decimal number and checks it against both bounds, which are
// themselves allowed. The callers that cast the result to int rely on their upper bound to make it
// fit.
unsigned long long number(const std::string& name, const std::string& text,
                          unsigned long long least, unsigned long long most) {
    unsigned long long value = 0;
    // from_chars skips no blanks and takes no sign for an unsigned type, so " 5", "+5" and "-1"
    // all fail. It also stops at the first character that is no digit: for "12x" end points at the
    // x, which is why end is compared with the end of the text. A number too large for the type is
    // reported through error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < least ||
        value > most) {
        throw UsageError(name + " needs a number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ", not " + text);
    }
    return value;
}

// A number of days from 0 to 36500, a decimal fraction allowed ("0.5"); not below a minute
// unless 0.
double days(const std::string& name, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod alone would also take "1e3", "0x10", "inf", "nan", a sign or leading blanks; the
    // character check shuts these out. The end check catches what is left, such as "1.2.3", where
    // parsing stops at the second point, and ".", where nothing is parsed.
    const bool number = !text.empty() && end == text.c_str() + text.size() &&
                        text.find_first_not_of("0123456789.") == std::string::npos;
    // The lower limit is compared in seconds: 0.0005 days are 43.2 seconds and are refused, 0.001
    // days are 86.4 seconds and pass. Zero is let through because it means that everything is
    // kept.
    if (!number || value > 36500 || (value != 0 && value * 86400 < 60)) {
        throw UsageError(name + " needs a number of days from 0 to 36500 (a fraction down to a "
                                "minute, such as 0.25), not " + text);
    }
    return value;
}

// For options whose empty string already means "not given" in ServletOptions. Without this check
// "--users=" would leave users off without a word instead of failing.
std::string nonEmpty(const std::string& name, const std::string& value) {
    if (value.empty())
        throw UsageError(name + " needs a value");
    return value;
}

void setListen(ServletOptions& options, const std::string& text) {
    // The last colon separates the port, so that the colons inside a bracketed address stay with
    // the host: "[::1]:8080" gives the host ::1 and the port 8080. A missing host, as in ":80", is
    // refused here; a missing port, as in "localhost:", is refused by number().
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen needs HOST:PORT, not " + text);
    options.host = text.substr(0, colon);
    // The brackets only delimit the address and are not kept. The size check leaves "[]" as it is
    // rather than making an empty host of it.
    if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
        options.host = options.host.substr(1, options.host.size() - 2);
    options.port = static_cast<int>(number("--listen", text.substr(colon + 1), 0, 65535));
}

void setPrefix(ServletOptions& options, const std::string& text) {
    std::string prefix = text;
    // Trailing slashes go before the check of the first character, so "/tolv//" becomes /tolv and
    // a lone "/" becomes the empty prefix, which is accepted.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    if (!prefix.empty() && prefix.front() != '/')
        throw UsageError("--prefix must begin with /");
    if (prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./") !=
        std::string::npos) {
        throw UsageError("--prefix may hold only letters, digits and _ - . /");
    }
    options.prefix = prefix;
}

// Appends, so a repeated --server-name adds a name, where repeating another option with a value
// replaces the earlier one. ServedNames::invalid yields the reason a name is refused, which goes
// into the message.
void addServerName(ServletOptions& options, const std::string& name) {
    if (const auto invalid = ServedNames::invalid(name))
        throw UsageError("--server-name: " + *invalid);
    options.serverNames.push_back(name);
}

// Built once, on the first call, and constant from then on, so the pointers findOption returns
// into it stay valid. The order of the entries is the order in which usageText prints them.
const std::vector<Option>& optionTable() {
    static const std::vector<Option> table = {
        {"--listen", "HOST:PORT",
         "IPv4 address to serve on (default 127.0.0.1:0; port 0 picks a free port)",
         setListen},
        {"--server-name", "NAME",
         "a host name (or address) clients reach the servlet by, alone or with :PORT; repeat for "
         "more; requests naming another Host get 421 (default: the --listen address and "
         "localhost)",
         addServerName},
        {"--db", "FILE|CONNINFO",
         "SQLite database, created when missing (default tolv-servlet.db; :memory: for none), or a "
         "PostgreSQL database: postgresql://... or key=value ...",
         [](ServletOptions& o, const std::string& v) { o.db = v; }},
        {"--prefix", "/PATH", "path before the operation names (default /tolv)", setPrefix},
        {"--tables", "FILE", "further table declarations: CREATE TABLE name (column TYPE, ...);",
         [](ServletOptions& o, const std::string& v) { o.tablesFile = v; }},
        {"--checks", "FILE",
         "what is expected of the jobs: [[check]] and [[channel]] tables (TOML)",
         [](ServletOptions& o, const std::string& v) { o.checksFile = nonEmpty("--checks", v); }},
        {"--check-interval", "SECONDS",
         "how often every check is evaluated (default 30); SIGHUP reloads the checks file",
         [](ServletOptions& o, const std::string& v) {
             // Zero is refused, so the interval is at least one second.
             o.checkInterval = static_cast<int>(number("--check-interval", v, 1, 3600));
         }},
        {"--public-url", "URL",
         "the servlet's address as alerts name it, before /jobs/... (default http(s)://HOST:PORT)",
         [](ServletOptions& o, const std::string& v) { o.publicUrl = nonEmpty("--public-url", v); }},
        {"--max-request", "BYTES",
         "longest request line served (default 1048576); longer ones get 414",
         [](ServletOptions& o, const std::string& v) {
             o.maxRequest = number("--max-request", v, 1024, 64ull * 1024 * 1024);
         }},
        {"--keep-alive", "MS",
         "keep a client's connection open up to MS ms (1 to 5000) for its next request, at most "
         "32 connections at once (default 0: one request per connection)",
         [](ServletOptions& o, const std::string& v) {
             // Zero is allowed here, as it is the value that turns keep-alive off.
             o.keepAliveMs = static_cast<int>(number("--keep-alive", v, 0, 5000));
         }},
        {"--access-log", "FILE",
         "append one line per request to FILE (default: standard error)",
         [](ServletOptions& o, const std::string& v) {
             if (v.empty())
                 throw UsageError("--access-log needs a file name");
             o.accessLog = v;
         }},
        {"--users", "FILE",
         "users file (name:hash[:flags] lines): every request needs one user's HTTP Basic "
         "credentials; execute reads the operator's tables and the caller's own (PostgreSQL: the "
         "operator's only), /api/v1/producers and the producers page list the caller's own "
         "producers (flag admin: every producer), the jobs are every user's unless "
         "--private-jobs; SIGHUP reads the file again",
         [](ServletOptions& o, const std::string& v) { o.usersFile = nonEmpty("--users", v); }},
        {"--private-jobs", nullptr,
         "with --users, the job views (jobs, a job, its messages, checks, runs of a name) show a "
         "user only the jobs whose rows came through the user's own producers (flag admin: all); "
         "execute still reads every job's rows of the shipped tables",
         [](ServletOptions& o, const std::string&) { o.privateJobs = true; }},
        {"--insecure-listen", nullptr,
         "without --users, serve a non-loopback address all the same",
         [](ServletOptions& o, const std::string&) { o.insecureListen = true; }},
        {"--tls-cert", "FILE", "PEM certificate (chain) to serve HTTPS with, with --tls-key",
         [](ServletOptions& o, const std::string& v) {
             o.tlsCertificate = nonEmpty("--tls-cert", v);
         }},
        {"--tls-key", "FILE", "PEM private key of --tls-cert",
         [](ServletOptions& o, const std::string& v) { o.tlsKey = nonEmpty("--tls-key", v); }},
        {"--max-producers", "N", "most active producers in all (default 100000)",
         [](ServletOptions& o, const std::string& v) {
             o.maxProducers = number("--max-producers", v, 1, 100000000);
         }},
        {"--max-producers-per-user", "N",
         "most active producers of one user, with --users (default 10000)",
         [](ServletOptions& o, const std::string& v) {
             o.maxProducersPerUser = number("--max-producers-per-user", v, 1, 100000000);
         }},
        {"--max-row-bytes-per-user", "N",
         "most bytes of rows the producers of one user keep, with --users (default 1073741824)",
         [](ServletOptions& o, const std::string& v) {
             o.maxRowBytesPerUser = number("--max-row-bytes-per-user", v, 1, 1ull << 50);
         }},
        {"--max-metric-names", "N",
         "most job names with metrics of their own (default 10000); the rest are counted in "
         "tolv_metric_names_dropped",
         [](ServletOptions& o, const std::string& v) {
             // Unlike the limits on producers and row bytes, this one may be 0, which leaves no
             // job name with metrics of its own.
             o.maxMetricNames = number("--max-metric-names", v, 0, 1000000);
         }},
        {"--keep-days", "N",
         "remove finished and lost runs whose last row is older than N days, a fraction too "
         "(default 90; 0 keeps everything)",
         [](ServletOptions& o, const std::string& v) { o.keepDays = days("--keep-days", v); }},
        {"--keep-runs", "N",
         "keep the newest N runs of each job name whatever their age (default 100; at least 30, "
         "the runs the checks read)",
         [](ServletOptions& o, const std::string& v) {
             // The lower bound matches the 30 runs that the checks read, as the help line says;
             // lowering it alone would let runs be removed that the checks still need.
             o.keepRuns = number("--keep-runs", v, 30, 100000000);
         }},
        {"--hash-password", "NAME",
         "read a password from standard input and print the users file line NAME:HASH",
         [](ServletOptions& o, const std::string& v) {
             // Only records the name. Reading the password and printing the line are left to the
             // caller of parseOptions, as are --help and --version.
             o.hashPasswordFor = nonEmpty("--hash-password", v);
         }},
        {"--help", nullptr, "print this text and exit (also -h)",
         [](ServletOptions& o, const std::string&) { o.help = true; }},
        {"--version", nullptr, "print the version and exit",
         [](ServletOptions& o, const std::string&) { o.version = true; }},
    };
    return table;
}

// Compares whole names, so an abbreviation such as "--list" is not found. Returns null for an
// unknown name, which the caller must test.
const Option* findOption(const std::string& name) {
    for (const Option& option : optionTable()) {
        if (name == option.name)
            return &option;
    }
    // The short form has no entry of its own and is looked up again as --help. That second call
    // finds its entry in the loop, so the recursion ends there.
    return name == "-h" ? findOption("--help") : nullptr;
}

} // namespace

ServletOptions parseOptions(int argc, const char* const* argv) {
    ServletOptions options;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        // Kept apart from the value, since "--prefix=" gives an empty value that still counts as
        // given and must not make the next argument its value.
        bool hasValue = false;
        const auto equals = name.find('=');
        // Splits at the first equals sign only, so "--db=host=a dbname=b" keeps "host=a dbname=b"
        // whole as the value. An argument that does not begin with two dashes is not split.
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        const Option* option = findOption(name);
        // A plain word where an option is expected ends here too, as there are no positional
        // arguments.
        if (option == nullptr)
            throw UsageError("unknown option " + name);
        if (option->value == nullptr && hasValue)
            throw UsageError(name + " takes no value");
        if (option->value != nullptr && !hasValue) {
            if (i + 1 >= argc)
                throw UsageError("missing value for " + name);
            // Takes the next argument whatever it looks like, so "--db --help" names a database
            // "--help". Advancing i keeps the loop from reading the value as an option.
            value = argv[++i];
        }
        option->set(options, value);
    }
    // These checks wait until the loop is done, so the two options of a pair may come in either
    // order. They also run when --help or --version was given.
    if (options.tlsCertificate.empty() != options.tlsKey.empty())
        throw UsageError("--tls-cert and --tls-key go together");
    if (options.privateJobs && options.usersFile.empty())
        throw UsageError("--private-jobs needs --users");
    return options;
}

// Builds the synopsis and the option lines in one pass over the table, so a new entry appears in
// both.
std::string usageText() {
    std::string synopsis = "usage: tolv-servlet";
    std::string lines;
    for (const Option& option : optionTable()) {
        const std::string form =
            std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
        synopsis += " [" + form + "]";
        // Pads each form to 20 characters so that the help texts line up: "--db FILE|CONNINFO" has
        // 18 and gets two blanks. A form of 20 or more gets a single blank, which also keeps the
        // unsigned subtraction from wrapping round.
        lines += "  " + form + std::string(form.size() < 20 ? 20 - form.size() : 1, ' ') +
                 option.help + "\n";
    }
    return synopsis + "\n" + lines;
}

} // namespace servlet
} // namespace vrk
