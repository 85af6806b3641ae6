/*
 * Starts a command through posix_spawn with execvp's search rules and turns start errors and wait
 * statuses into outcomes. startCommand builds the spawn settings once, lists the candidate paths
 * and tries them in order until one starts or an error ends the search. Each try goes through
 * spawnFile, which falls back to /bin/sh for a file the system cannot execute by itself. The
 * resulting error number feeds notStartedOutcome and notStartedMessage, while outcomeOf handles
 * the status of a command that did run.
 */
#include "ChildCommand.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

/// The posix_spawn file actions and attributes of one start, released when it is done.
class SpawnSettings {
public:
    explicit SpawnSettings(const CommandSetup& setup) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (!setup.terminalPath.empty()) {
            // The session comes first: opening the terminal then makes it the controlling one.
            flags |= POSIX_SPAWN_SETSID;
            // Opened for reading and writing because the same open terminal may be duplicated to
            // standard input below.
            posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, setup.terminalPath.c_str(),
                                             O_RDWR, 0);
            if (setup.terminalInput) {
                posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDIN_FILENO);
            }
            if (setup.terminalError) {
                posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
            }
        }
        // File actions run in the order they are added, so a descriptor given here replaces a
        // terminal set up above on the same stream.
        if (setup.stdoutFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions_, setup.stdoutFd, STDOUT_FILENO);
        }
        if (setup.stderrFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions_, setup.stderrFd, STDERR_FILENO);
        }
        // The mask and the default set below take effect only through their flags, which are set
        // in every case; the session flag joins them only with a terminal.
        posix_spawnattr_setflags(&attributes_, flags);
        posix_spawnattr_setsigmask(&attributes_, &setup.mask);
        posix_spawnattr_setsigdefault(&attributes_, &setup.defaults);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    /// 0 with `pid` set, or the error of the start.
    int spawn(const std::string& file, std::vector<char*>& argv, pid_t& pid) const {
        return posix_spawn(&pid, file.c_str(), &actions_, &attributes_, argv.data(), environ);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::string defaultSearchPath() {
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    std::string path(size, '\0');
    // confstr counts the ending NUL: for "/bin:/usr/bin" it returns 14, and the string is cut back
    // to 13 characters. A size of 0 gives an empty path, which candidatesFor reads as the working
    // directory.
    if (size > 0) {
        confstr(_CS_PATH, path.data(), size);
        path.resize(size - 1);
    }
    return path;
}

/// The files execvp would try for `name`, in order.
std::vector<std::string> candidatesFor(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    const char* variable = std::getenv("PATH");
    const std::string search = variable ? variable : defaultSearchPath();
    std::vector<std::string> candidates;
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = search.find(':', from);
        // At the last entry `colon` is npos, and the huge count that results makes substr take the
        // rest. For "ls", a PATH of "/bin::/opt" gives "/bin/ls", "ls" and "/opt/ls".
        const std::string directory = search.substr(from, colon - from);
        candidates.push_back(directory.empty() ? name : directory + "/" + name);
        if (colon == std::string::npos) {
            return candidates;
        }
        from = colon + 1;
    }
}

/// The path from the root: a relative one is taken from the working directory.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char directory[PATH_MAX];
    // When the working directory cannot be told, the path is returned relative, as it was.
    if (::getcwd(directory, sizeof directory) == nullptr) {
        return path;
    }
    std::string relative = path;
    while (relative.compare(0, 2, "./") == 0) {
        relative.erase(0, 2);
    }
    // In the root directory getcwd gives "/" alone, so no second slash is added. "./tool" becomes
    // "/home/tool" in /home and "/tool" in the root; ".." parts and symbolic links stay
    // unresolved.
    return std::string(directory) + (directory[1] == '\0' ? "" : "/") + relative;
}

/// Errors after which execvp goes on with the next directory.
bool tryNext(int error) {
    return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
           error == ETIMEDOUT || error == EACCES;
}

bool missing(const std::string& file) {
    struct stat status {};
    // Other stat errors, such as EACCES, do not count as missing: the start is then tried and
    // reports its own error.
    return ::stat(file.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

/// Starts `file`; one without a known executable format runs with /bin/sh, as execvp does.
int spawnFile(const SpawnSettings& settings, const std::string& file,
              const std::vector<std::string>& command, pid_t& pid) {
    // posix_spawn takes pointers to non-const characters, so they point into this copy, which must
    // stay unchanged until the last spawn.
    std::vector<std::string> texts = command;
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const int error = settings.spawn(file, argv, pid);
    if (error != ENOEXEC) {
        return error;
    }
    std::string shell = "/bin/sh";
    std::string script = file;
    // The shell needs the path that was found, not the name as typed: {"tool", "a"} found as
    // /opt/tool becomes {"/bin/sh", "/opt/tool", "a"}.
    argv[0] = script.data();
    argv.insert(argv.begin(), shell.data());
    return settings.spawn(shell, argv, pid);
}

} // namespace

StartedCommand startCommand(const std::vector<std::string>& command, const CommandSetup& setup) {
    // `command` must not be empty, as its first element is read without a check.
    const SpawnSettings settings(setup);
    const std::vector<std::string> candidates = candidatesFor(command.front());
    StartedCommand started;
    started.path = command.front();
    // Stands when every candidate is skipped as missing.
    started.error = ENOENT;
    bool deniedOnce = false;
    for (const std::string& candidate : candidates) {
        // Skipping missing files saves a spawn for each directory without the program. A sole
        // candidate is always tried, so its error comes from the start itself.
        if (candidates.size() > 1 && missing(candidate)) {
            continue;
        }
        pid_t pid = -1;
        const int error = spawnFile(settings, candidate, command, pid);
        if (error == 0) {
            started.pid = pid;
            started.path = absolutePath(candidate);
            started.error = 0;
            return started;
        }
        // A denial outlasts later errors of the search: EACCES followed by ENOENT, as from a
        // script whose interpreter is missing, is reported as EACCES, so the exit status is 126
        // and not 127.
        deniedOnce = deniedOnce || error == EACCES;
        started.error = error;
        // An error outside tryNext's list ends the search at once and is reported as it is, even
        // after an earlier denial.
        if (!tryNext(error)) {
            return started;
        }
    }
    if (deniedOnce) {
        started.error = EACCES;
    }
    return started;
}

CommandOutcome notStartedOutcome(int error) {
    return {CommandOutcome::Kind::NotStarted, error == ENOENT ? 127 : 126};
}

std::string notStartedMessage(const std::string& name, int error) {
    if (error == ENOENT && name.find('/') == std::string::npos) {
        return name + ": command not found";
    }
    return name + ": " + std::strerror(error);
}

CommandOutcome outcomeOf(int waitStatus) {
    // Expects the status of a command that has ended; anything not killed by a signal is read as
    // an exit.
    if (WIFSIGNALED(waitStatus)) {
        return {CommandOutcome::Kind::Killed, WTERMSIG(waitStatus)};
    }
    return {CommandOutcome::Kind::Exited, WEXITSTATUS(waitStatus)};
}

CommandOutcome outcomeOf(int waitStatus, const rusage& usage) {
    CommandOutcome outcome = outcomeOf(waitStatus);
    outcome.usage = CommandUsage::of(usage);
    return outcome;
}
