#ifndef TOLV_CLIENT_CHILDCOMMAND_H_
#define TOLV_CLIENT_CHILDCOMMAND_H_

#include "MonitorLink.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

/// The file descriptors and signal state a command starts with.
struct CommandSetup {
    /// Become the command's standard output and error; -1 keeps tolv-run's own.
    int stdoutFd = -1;
    int stderrFd = -1;
    /// A terminal (a pseudo-terminal's slave) that becomes the command's standard output and its
    /// controlling terminal, in a session of its own; empty: none. It becomes its standard input
    /// too with `terminalInput`, and its standard error with `terminalError` (else stderrFd).
    std::string terminalPath;
    bool terminalInput = false;
    bool terminalError = false;
    sigset_t mask;
    /// Signals set back to their default action.
    sigset_t defaults;
};

/// A started command, or why it could not be started.
struct StartedCommand {
    pid_t pid = -1;
    /// The absolute path of the program that runs (or, when none could, the name as given).
    std::string path;
    /// errno of the failed start; 0 when it runs.
    int error = 0;
};

/// Starts `command` the way execvp would: a name without a slash is looked for in each directory
/// of PATH (confstr's default path when PATH is not set; an empty entry is the working directory),
/// a candidate that cannot be executed (EACCES) is passed over and the search goes on, and a file
/// without a known executable format runs with /bin/sh. Uses posix_spawn, so the parent's memory is
/// not copied and an exec failure is reported to the caller.
StartedCommand startCommand(const std::vector<std::string>& command, const CommandSetup& setup);

/// The outcome of a start failure: 127 when no such program exists, 126 otherwise.
CommandOutcome notStartedOutcome(int error);

/// The shell-like text for a start failure, without the program name: "<name>: command not found"
/// for a name looked up in PATH, otherwise "<name>: " and the system's text for the error.
std::string notStartedMessage(const std::string& name, int error);

/// The outcome of a wait status: exited with a status, or killed by a signal.
CommandOutcome outcomeOf(int waitStatus);
/// The same with what wait4 reported the command used.
CommandOutcome outcomeOf(int waitStatus, const rusage& usage);

#endif // TOLV_CLIENT_CHILDCOMMAND_H_
