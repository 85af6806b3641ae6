/*
 * Turns tolv-run's argument list into options plus the command to wrap, and supplies the job id
 * and name when none was given. parseRunArguments() walks the arguments left to right:
 * takesValue() decides whether a word is a known option, applyOption() checks and stores its
 * value, and the first problem ends the walk through usageError(). The default functions read the
 * environment only through the lookup passed in, and do not look at the parsed options, so the
 * caller decides when a default is needed.
 */
#include "RunOptions.h"

#include <cerrno>
#include <cstdlib>

namespace {

/// A decimal number within [low, high], the whole text; false otherwise.
bool readBounded(const std::string& text, int low, int high, int& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an older error
    // would otherwise be taken for a failure of this number.
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < low || number > high) {
        return false;
    }
    // Written only after the range check, so a refused text leaves the option's default in place;
    // the bounds are ints, so the cast loses nothing.
    value = static_cast<int>(number);
    return true;
}

// Null for an unset and for an empty variable alike, so callers need a single test.
const char* nonEmpty(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value && *value ? value : nullptr;
}

// The action stays at its initial UsageError; only the text has to be filled in.
ParsedArguments usageError(std::string error) {
    ParsedArguments parsed;
    parsed.error = std::move(error);
    return parsed;
}

/// Applies one option and its value; an error text when the value is not acceptable.
std::string applyOption(const std::string& option, const std::string& value, RunOptions& options) {
    if (option == "--job-id") {
        options.jobId = value;
    } else if (option == "--name") {
        options.name = value;
    } else if (option == "--servlet") {
        if (!acceptableServletUrl(value)) {
            return "--servlet takes the servlet's URL (http://HOST[:PORT]/PATH or https://...), not '" +
                   value + "'";
        }
        options.servlet = value;
    } else if (option == "--heartbeat") {
        if (!readBounded(value, 1, kMaxHeartbeatSeconds, options.heartbeatSeconds)) {
            return "--heartbeat takes whole seconds from 1 to " +
                   std::to_string(kMaxHeartbeatSeconds) + ", not '" + value + "'";
        }
        // Tells an explicit "--heartbeat 60" from the default, which is also 60.
        options.heartbeatGiven = true;
    } else if (option == "--tail") {
        if (!readBounded(value, 0, kMaxTailLines, options.tailLines)) {
            return "--tail takes a number of lines from 0 to " + std::to_string(kMaxTailLines) +
                   ", not '" + value + "'";
        }
    }
    // An option listed in takesValue() but without a branch above would end here, accepted and
    // without effect; keep the two lists in step.
    return {};
}

bool takesValue(const std::string& option) {
    return option == "--job-id" || option == "--name" || option == "--heartbeat" ||
           option == "--tail" || option == "--servlet";
}

} // namespace

ParsedArguments parseRunArguments(const std::vector<std::string>& arguments) {
    ParsedArguments parsed;
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            ++i;
            break;
        }
        // An empty argument and a lone "-" are not options, so they end the option list too.
        if (argument.size() < 2 || argument[0] != '-') {
            break;
        }
        // Decided at once: what follows is not read, but a mistake before it has already been
        // returned as a usage error.
        if (argument == "--help" || argument == "--version") {
            parsed.action =
                argument == "--help" ? ParsedArguments::Action::Help : ParsedArguments::Action::Version;
            return parsed;
        }
        const std::size_t equals = argument.find('=');
        // Only the first "=" separates, so "--name=a=b" gives the value "a=b"; without one,
        // substr() takes the whole argument.
        const std::string option = argument.substr(0, equals);
        if (!takesValue(option)) {
            return usageError("unknown option '" + argument + "'");
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like: in "--name -- ls" the name
            // becomes "--" and the command is "ls".
            value = arguments[++i];
        } else {
            return usageError(option + " needs a value");
        }
        const std::string error = applyOption(option, value, parsed.options);
        if (!error.empty()) {
            return usageError(error);
        }
    }
    // Reached with i at the command, or past the end when only options were given.
    if (i >= arguments.size() || arguments[i].empty()) {
        return usageError("no command given");
    }
    parsed.options.command.assign(arguments.begin() + static_cast<long>(i), arguments.end());
    parsed.action = ParsedArguments::Action::Run;
    return parsed;
}

std::string defaultJobId(const EnvironmentLookup& environment, std::time_t startTime, pid_t pid) {
    if (const char* own = nonEmpty(environment, "TOLV_JOB_ID")) {
        return own;
    }
    if (std::string batch = batchIdentity(environment).jobId; !batch.empty()) {
        return batch;
    }
    return std::to_string(static_cast<long long>(startTime)) + "-" + std::to_string(pid);
}

std::string defaultName(const EnvironmentLookup& environment, const std::string& command) {
    std::string batch = batchIdentity(environment).name;
    return batch.empty() ? commandBaseName(command) : batch;
}

// Trailing slashes go first, so "/opt/bin/" gives "bin"; a path of slashes only is reduced to "/"
// and returned as such, not as an empty name.
std::string commandBaseName(const std::string& command) {
    std::string path = command;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

bool acceptableServletUrl(const std::string& url) {
    std::size_t host = 0;
    for (const char* scheme : {"http://", "https://"}) {
        if (url.compare(0, std::char_traits<char>::length(scheme), scheme) == 0) {
            host = std::char_traits<char>::length(scheme);
        }
    }
    if (host == 0 || host >= url.size() || url[host] == '/') {
        return false;
    }
    for (const char c : url) {
        // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would
        // be negative and refused.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '\\') {
            return false;
        }
    }
    return true;
}

std::string commandLine(const std::vector<std::string>& command, std::size_t maxBytes) {
    std::string line;
    for (const std::string& argument : command) {
        // Comparing addresses finds the first element even when a later argument has the same
        // text.
        if (&argument != &command.front()) {
            line += ' ';
        }
        line += argument;
        // Stops joining once the limit is reached, so a long argument list is not copied in full;
        // the last argument added may overshoot, which the resize below trims.
        if (line.size() >= maxBytes) {
            break;
        }
    }
    if (line.size() > maxBytes) {
        line.resize(maxBytes);
    }
    return line;
}
