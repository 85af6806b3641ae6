#ifndef TOLV_CLIENT_RUNSIGNALS_H_
#define TOLV_CLIENT_RUNSIGNALS_H_

#include <csignal>
#include <sys/types.h>

/// tolv-run's signal handling: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent to
/// tolv-run are passed to the command, once, from the handler itself (so that a main thread
/// blocked in a write cannot hold them up), and tolv-run goes on waiting for the command.
///
/// A signal that has already reached the command is not passed again:
/// - one sent by the kernel: a terminal sends SIGINT, SIGQUIT and SIGHUP to its foreground process
///   group, and the command shares tolv-run's process group, so it got the signal too;
/// - one sent by the command itself (to its own process group, which holds tolv-run).
/// A signal another process sends to the whole process group reaches the command directly and
/// once more through tolv-run; nothing in the signal tells a group from a single process.
///
/// A signal that was ignored when tolv-run started is left ignored (and so it stays for the
/// command, as without tolv-run). SIGCHLD and the handled signals write a byte to the wake pipe.
/// SIGPIPE is ignored in tolv-run, whose writes see EPIPE instead.
namespace runsignals {

/// Installs the handlers with those signals blocked; `wakeFd` is the non-blocking write end of
/// the wake pipe. `commandMask` receives the mask the command must start with (tolv-run's own,
/// before the blocking) and `commandDefaults` the signals to set back to their default action.
void install(int wakeFd, sigset_t& commandMask, sigset_t& commandDefaults);

/// The command runs as `pid` from now on (pid <= 0: it could not be started).
void commandStarted(pid_t pid);

/// Unblocks the handled signals in the calling thread; signals that came in meanwhile are handled
/// (and passed on) now.
void unblock();

/// The command has ended and is about to be reaped: nothing is passed to its pid any more.
void commandEnded();

/// True once a handled signal has arrived after commandEnded().
bool signalAfterEnd();

} // namespace runsignals

#endif // TOLV_CLIENT_RUNSIGNALS_H_
