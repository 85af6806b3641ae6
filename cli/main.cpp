// tolv: the jobs, runs, checks and alerts of a Tolv servlet, from a terminal and from scripts.
#include "Commands.h"
#include "Settings.h"
#include "SettingsPlaces.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

namespace {

// The literals around TOLV_SITE_DIRECTORY join at compile time, so that macro has to expand to a
// string literal. This text is separate from commandTable(), so a changed option has to be edited
// in both places.
const char* const usageText =
    R"(Usage: tolv [OPTION]... COMMAND [ARGUMENT]...
The jobs, runs, checks and alerts of a Tolv servlet.

Commands:
  jobs [--state running|finished|lost] [--outcome ok|failed|requeued] [--name GLOB]
       [--host GLOB] [--since DURATION] [--limit N]
                         the jobs, newest first
  show JOB               a job's fields, steps, resource use, messages and output
  tail [-f|--follow] JOB a job's messages, oldest first; -f follows them until the
                         job ends and exits with its exit status (1 when lost)
  runs [--host GLOB] [--limit N] NAME
                         the runs of a job name (steps and tasks are part of their job's),
                         with the median and p95 duration (on standard error into a pipe)
  checks [--state STATE] the checks with their states and reasons
  check [--nagios] NAME  one check; exits 0 up or running, 1 late or overdue,
                         2 failed or lost, 3 unknown; --nagios prints one plugin line
  alerts [--undelivered] the alerts sent and their deliveries
  producers              the active producers (the caller's own, with users on)
JOB is a job id, or HOST/NAME/ID when the id is not unique; NAME of runs and check may be
HOST/NAME.

Options:
  --servlet URL          the servlet, without a password (default: $TOLV_SERVLET, else
                         producerServletLocation of CircularBufferProducer.props in
                         $HEAD_PATH or $HOME, else in a site directory:
                         )" TOLV_SITE_DIRECTORY R"( and /etc/tolv, or $TOLV_SITE_DIR)
  --user NAME            log in as NAME; the password comes from $TOLV_PASSWORD, a
                         ~/.netrc entry, or a prompt on the terminal
  --json                 the servlet's JSON, one document (tail: one a line)
  --utc                  times in UTC instead of local time
  --help                 show this help and exit
  --version              show the version and exit

Tables fit the terminal and are coloured there (never with $NO_COLOR); written to a pipe or
a file they are tab-separated with a header line.

Exit status: 0 success; 1 what was asked for does not exist; 2 usage error; 3 the servlet
cannot be reached or refuses. `check` exits by the check's state.
)";

// What parseArguments() read, before any check of the operand count. `command` points into the
// static table and stays null when no command word was given. The keys of `options` have no
// dashes, and an option without a value is stored with an empty text, so its presence is what
// counts.
struct Arguments {
    std::optional<std::string> servlet, user;
    bool json = false, utc = false, help = false, version = false;
    const Command* command = nullptr;
    std::map<std::string, std::string> options;
    std::vector<std::string> operands;
};

// The match is exact, so abbreviations are not found. The pointer stays valid for the whole run
// because the table is a static constant.
const Command* findCommand(const std::string& name) {
    for (const Command& entry : commandTable()) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// Whether the command takes `name`, and whether with a value.
std::optional<bool> commandOption(const Command* command, const std::string& name) {
    // Before the command word there is no option list to look in, so "tolv --limit 5 jobs" is
    // refused while "tolv jobs --limit 5" is accepted.
    if (command == nullptr)
        return std::nullopt;
    for (const std::string& option : command->options) {
        // The table marks an option that takes a value with a closing "=": "follow" gives false,
        // "limit=" gives true for the name "limit". The parser has already cut `name` at its first
        // "=", so the two tests cannot be confused.
        if (option == name)
            return false;
        if (option == name + "=")
            return true;
    }
    return std::nullopt;
}

// Reads the words once, from left to right: the first word that is not an option names the
// command, later ones are its operands. The servlet, user, json, utc, help and version options may
// stand on either side of the command. A repeated option keeps its last value. Bad input throws
// CommandError with exitUsage.
Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // An empty word and a lone "-" count as plain words, as does everything after "--".
        if (operandsOnly || word.empty() || word[0] != '-' || word == "-") {
            if (arguments.command == nullptr) {
                arguments.command = findCommand(word);
                if (arguments.command == nullptr)
                    throw CommandError(exitUsage, "unknown command " + word + " (see tolv --help)");
            } else {
                arguments.operands.push_back(word);
            }
            continue;
        }
        if (word == "--") {
            // The "--" itself is dropped. In "tolv show -- -x" the operand is "-x".
            operandsOnly = true;
            continue;
        }
        // Short forms become long ones here, so the code below handles one spelling. "-f" is still
        // checked against the command: "jobs -f" fails as unknown option --follow.
        if (word == "-f")
            word = "--follow";
        if (word == "-h")
            word = "--help";
        if (word.rfind("--", 0) != 0)
            throw CommandError(exitUsage, "unknown option " + word + " (see tolv --help)");
        std::string name = word.substr(2);
        std::optional<std::string> value;
        // Splits at the first "=": "--name=a=b" gives the name "name" and the value "a=b".
        // "--name=" gives an empty value, which is not the same as none.
        if (const std::size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // A value after "=" wins; otherwise the next word is taken, even if it begins with a dash,
        // so "--user --json" sets the user to "--json". Taking it moves the loop's own index, so
        // call this at most once per option.
        const auto takeValue = [&]() -> std::string {
            if (value)
                return *value;
            if (i + 1 >= argc)
                throw CommandError(exitUsage, "--" + name + " needs a value");
            return argv[++i];
        };
        const auto noValue = [&] {
            if (value)
                throw CommandError(exitUsage, "--" + name + " takes no value");
        };
        if (name == "servlet") {
            arguments.servlet = takeValue();
        } else if (name == "user") {
            arguments.user = takeValue();
        } else if (name == "json") {
            noValue();
            arguments.json = true;
        } else if (name == "utc") {
            noValue();
            arguments.utc = true;
        } else if (name == "help") {
            arguments.help = true;
        } else if (name == "version") {
            arguments.version = true;
        } else if (const auto withValue = commandOption(arguments.command, name)) {
            // The optional being set means that the command knows the option; the bool inside it
            // says whether a value follows. Testing the optional alone would treat "follow" as
            // taking a value.
            if (*withValue)
                arguments.options[name] = takeValue();
            else {
                noValue();
                arguments.options[name] = "";
            }
        } else {
            throw CommandError(exitUsage, "unknown option --" + name +
                                              (arguments.command ? " for " + arguments.command->name : "") +
                                              " (see tolv --help)");
        }
    }
    return arguments;
}

// Describes standard output alone; standard error may go elsewhere. Colour needs a terminal and
// NO_COLOR unset or empty.
TableStyle outputStyle() {
    TableStyle style;
    style.terminal = isatty(STDOUT_FILENO) == 1;
    const char* noColour = std::getenv("NO_COLOR");
    style.colour = style.terminal && (noColour == nullptr || *noColour == '\0');
    winsize size{};
    // A terminal may report zero columns when it does not know its size. Then, and for a pipe or
    // file, COLUMNS decides if it is a positive number; otherwise the width keeps the value
    // TableStyle starts with.
    if (style.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        style.width = size.ws_col;
    else if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0)
        style.width = static_cast<std::size_t>(std::atoi(columns));
    return style;
}

// Parses, answers help and version, then checks the command and its operands before resolving an
// address. Help thus needs no command or servlet, but the whole line is parsed first, so "tolv
// --help bogus" is still a usage error.
int run(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.help) {
        std::cout << usageText;
        return exitOk;
    }
    if (arguments.version) {
        std::cout << "tolv " TOLV_VERSION "\n";
        return exitOk;
    }
    if (arguments.command == nullptr)
        throw CommandError(exitUsage, "no command given (see tolv --help)");
    const Command& command = *arguments.command;
    // Checked here for all commands, so their functions can rely on the operand count the table
    // promises.
    if (arguments.operands.size() < command.minOperands ||
        arguments.operands.size() > command.maxOperands) {
        throw CommandError(exitUsage, "usage: tolv " + command.usage);
    }
    const tolv::EnvironmentLookup environment = [](const char* name) { return std::getenv(name); };
    const ServletApi api(resolveAddress(arguments.servlet, arguments.user, environment,
                                        tolv::siteDirectories(environment, TOLV_SITE_DIRECTORY)));
    // The clock is read once, before the command starts, and handed over with the context.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The values are matched by position. The two streams, and the json and utc flags, stand next
    // to each other with the same types, so a swap would still compile. `api` and `arguments` live
    // until the command has returned.
    Context context{api,       std::cout, std::cerr,         outputStyle(),      arguments.json,
                    arguments.utc, now,   arguments.options, arguments.operands};
    return command.run(context);
}

} // namespace

// One row per command: name, options, operand bounds, usage line and function. The parser, the
// operand check and the call all work from the row, so a new command needs no change there. The
// table is built on the first call and never altered, which keeps the pointers from findCommand()
// valid.
const std::vector<Command>& commandTable() {
    static const std::vector<Command> table = {
        {"jobs", {"state=", "outcome=", "name=", "host=", "since=", "limit="}, 0, 0,
         "jobs [--state STATE] [--outcome OUTCOME] [--name GLOB] [--host GLOB] [--since DURATION] [--limit N]",
         &jobsCommand},
        {"show", {}, 1, 1, "show JOB", &showCommand},
        {"tail", {"follow"}, 1, 1, "tail [-f] JOB", &tailCommand},
        {"runs", {"host=", "limit="}, 1, 1, "runs [--host GLOB] [--limit N] NAME", &runsCommand},
        {"checks", {"state="}, 0, 0, "checks [--state STATE]", &checksCommand},
        {"check", {"nagios"}, 1, 1, "check [--nagios] NAME", &checkCommand},
        {"alerts", {"undelivered"}, 0, 0, "alerts [--undelivered]", &alertsCommand},
        {"producers", {"limit="}, 0, 0, "producers [--limit N]", &producersCommand},
    };
    return table;
}

// Turns exceptions into a message on standard error and an exit status; a command that returns
// normally supplies the status itself.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const CommandError& e) {
        // Output already written should appear ahead of the error when both streams go to the same
        // place.
        std::cout.flush();
        std::cerr << "tolv: " << e.what() << '\n';
        return e.status();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "tolv: " << e.what() << '\n';
        // A standard exception that is not a CommandError carries no status, so it ends with this
        // one whatever its cause.
        return exitUnreachable;
    }
}
