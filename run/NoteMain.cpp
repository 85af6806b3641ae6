// tolv-note: publishes message rows of a run from outside it, under the run's own predicate, so
// that they join the run's messages: a batch system's epilog telling how the job ended, a script
// adding a fact. See docs/tolv-note.md.
#include "BatchIdentity.h"
#include "FailureWatch.h"
#include "MonitorProducers.h"
#include "RunLogging.h"
#include "RunRows.h"

#include <info/ServletConnection>

#include <log4cpp/Category.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: tolv-note [--job-id ID] [--name NAME] [--known-only] [--] KIND NAME VALUE\n"
    "                 [KIND NAME VALUE...]\n"
    "       tolv-note --help | --version\n"
    "\n"
    "Publishes each KIND NAME VALUE as a message row of the run named by --job-id and --name,\n"
    "as tolv-run names it: by default $TOLV_JOB_ID, else the batch system's job id, and the batch\n"
    "system's job name. --known-only publishes only when the servlet holds the run's start row.\n"
    "All requests end within 10 seconds.\n"
    "\n"
    "Exit status: 0 published (or, with --known-only, nothing to publish); 1 the servlet could not\n"
    "take them; 2 usage error.\n";

constexpr int kUsageError = 2;
constexpr int kFailed = 1;
constexpr std::chrono::seconds kRequestBound{10};
/// The termination interval of the producers: three times this.
constexpr long kIntervalSeconds = 20;

struct NoteOptions {
    std::string jobId;
    std::string name;
    bool knownOnly = false;
    std::vector<std::string> values; // KIND NAME VALUE triples
};

// Treats a variable that is set but empty like an unset one, so callers need only test for null.
const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

/// The option's value: after "=" or the next argument; none when it has none.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, std::size_t& at,
                                       const std::string& option) {
    const std::string& argument = arguments[at];
    // Comparing one character past the name makes the "=" part of the match: "--name=x" gives "x",
    // while "--named" is no match. "--name=" gives an empty value, which parse() then treats like
    // an option not given.
    if (argument.size() > option.size() && argument.compare(0, option.size() + 1, option + "=") == 0) {
        return argument.substr(option.size() + 1);
    }
    if (argument == option && at + 1 < arguments.size()) {
        // Moves the caller's index onto the value, so the loop in parse() steps past both
        // arguments. The next argument is taken whatever it looks like, even when it starts with
        // "--".
        return arguments[++at];
    }
    return std::nullopt;
}

/// The options, or the usage error's text.
std::optional<std::string> parse(const std::vector<std::string>& arguments, NoteOptions& options) {
    std::size_t at = 0;
    for (; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument == "--") {
            ++at;
            break;
        }
        // The first argument without a leading "--" ends the options, so later words that start
        // with dashes are plain message text.
        if (argument.rfind("--", 0) != 0) {
            break;
        }
        if (argument == "--known-only") {
            options.knownOnly = true;
        } else if (auto id = optionValue(arguments, at, "--job-id")) {
            options.jobId = *id;
        } else if (auto name = optionValue(arguments, at, "--name")) {
            options.name = *name;
        } else {
            return "unknown option or missing value: " + argument;
        }
    }
    options.values.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at), arguments.end());
    // Six values are two messages; five are refused before any request is made.
    if (options.values.empty() || options.values.size() % 3 != 0) {
        return "messages come as KIND NAME VALUE, one or more";
    }
    const EnvironmentLookup environment = [](const char* variable) { return setting(variable); };
    const BatchIdentity batch = batchIdentity(environment);
    // The option wins over TOLV_JOB_ID, which wins over the batch system's id.
    if (options.jobId.empty()) {
        options.jobId = setting("TOLV_JOB_ID") ? setting("TOLV_JOB_ID") : batch.jobId;
    }
    if (options.name.empty()) {
        options.name = batch.name;
    }
    if (options.jobId.empty() || options.name.empty()) {
        return "no job id or name: give --job-id and --name outside a batch job";
    }
    return std::nullopt;
}

/// Publishes the messages; the exit status.
int publish(const NoteOptions& options) {
    // Taken once, so all rows of this call carry the same time.
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    // The last four identity fields stay empty: here the rows object supplies only the predicate
    // and the message rows.
    const RunRows rows(RunIdentity{setting("QUIB_DATABASE_HOST") ? setting("QUIB_DATABASE_HOST")
                                                                  : TOLV_DEFAULT_DATABASE_HOST,
                                   options.name, options.jobId, "", "", "", ""});
    // Declared before the producers, which keep a reference to it, so that it is destroyed after
    // them.
    FailureWatch watch;
    // The interval becomes 3 * 20 = 60 seconds, written 0000000100. The remote buffer size is the
    // number of messages: six values give 2.
    MonitorProducers producers(watch, rows.predicate(), kIntervalSeconds,
                               static_cast<int>(options.values.size() / 3));
    // Prints before withdrawing, because withdraw() clears the watch for its own requests.
    const auto fail = [&](const std::string& what, const std::string& reason) {
        std::fprintf(stderr, "tolv-note: %s: %s\n", what.c_str(), reason.c_str());
        producers.withdraw();
        return kFailed;
    };
    if (options.knownOnly) {
        // The count query is made through the standard-info producer, so one is registered even
        // though no standard-info row is sent.
        if (const SendResult registered = producers.registerProducer(RowTable::Info); !registered.ok()) {
            return fail("cannot register", registered.reason);
        }
        const std::optional<long> stored = producers.storedInfoRows();
        // No value means the count could not be read, which is a failure, unlike a count of zero.
        // When the watch saw no failure, there is no reason to quote and "no answer" stands in.
        if (!stored) {
            return fail("cannot read the run's rows", watch.failed() ? watch.reason() : "no answer");
        }
        if (*stored == 0) {
            std::fprintf(stderr, "tolv-note: the servlet holds no run %s of %s: nothing published\n",
                         options.jobId.c_str(), options.name.c_str());
            // Only the standard-info producer exists at this point; withdraw() skips the empty
            // messages slot.
            producers.withdraw();
            return 0;
        }
    }
    if (const SendResult registered = producers.registerProducer(RowTable::Messages); !registered.ok()) {
        return fail("cannot register", registered.reason);
    }
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < options.values.size(); i += 3) {
        // Each step of three turns one KIND NAME VALUE triple into one row, in the order given.
        batch.push_back(rows.messageRow(options.values[i], options.values[i + 1], options.values[i + 2], now));
    }
    if (const SendResult sent = producers.send(RowTable::Messages, batch); !sent.ok()) {
        return fail("not published", sent.reason);
    }
    // The rows have been sent by now, so a failed withdrawal is reported but leaves the exit
    // status at 0.
    if (const SendResult withdrawn = producers.withdraw(); !withdrawn.ok()) {
        std::fprintf(stderr, "tolv-note: could not withdraw: %s\n", withdrawn.reason.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Recognised only as the sole argument; next to others, parse() refuses them as unknown
    // options.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
        std::fputs(arguments[0] == "--help" ? kUsage : "tolv-note " TOLV_VERSION "\n", stdout);
        return 0;
    }
    NoteOptions options;
    if (const std::optional<std::string> error = parse(arguments, options)) {
        std::fprintf(stderr, "tolv-note: %s\n%s", error->c_str(), kUsage);
        return kUsageError;
    }
    // The library's parser reports go nowhere: standard error carries tolv-note's own lines.
    std::cerr.rdbuf(nullptr);
    // std::clog has its own buffer pointer and must be detached separately. The fprintf(stderr)
    // lines do not pass through either stream and still appear.
    std::clog.rdbuf(nullptr);
    // A logging failure is reported but does not stop the publishing.
    if (const std::optional<std::string> failure = configureRunLogging()) {
        std::fprintf(stderr, "tolv-note: %s\n", failure->c_str());
    }
    // This is one fixed point in time, set before the first request, so registering, counting,
    // sending and withdrawing share the ten seconds.
    vrk::info::ServletConnection::setDeadline(std::chrono::steady_clock::now() + kRequestBound);
    const int status = publish(options);
    // The producers and the watch are local to publish(), so they are gone before logging shuts
    // down.
    log4cpp::Category::shutdown();
    return status;
}
