#ifndef TOLV_CLIENT_RUNSIGNALS_H_
#define TOLV_CLIENT_RUNSIGNALS_H_

#include <chrono>
#include <csignal>
#include <optional>
#include <sys/types.h>

/// tolv-run's signal handling: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent to
/// tolv-run are passed to the command, once, from the handler itself (so that a main thread
/// blocked in a write cannot hold them up), and tolv-run goes on waiting for the command.
///
/// The command receives each signal once. One that has already reached it is not passed again:
/// - one sent by the kernel: a terminal sends SIGINT, SIGQUIT and SIGHUP to its foreground process
///   group, and the command shares tolv-run's process group, so it got the signal too;
/// - one sent by the command itself (to its own process group, which holds tolv-run);
/// - one that reached the SignalWitness, a child of tolv-run beside the command: sent to the
///   process group (`kill -TERM -PGID`; SLURM's `scancel --full --signal`), or to every process
///   of a batch job one by one, descendants first (SLURM with proctrack/linuxproc or pgid on a
///   time limit, `scancel`, `scancel --signal` of a step, srun's passing on).
/// A signal sent to tolv-run's pid alone is passed on: `kill PID`, SLURM's `scancel --batch` of
/// a script that runs `exec tolv-run`.
///
/// What cannot be told apart: a sender that signals tolv-run and the command by their pids, one at
/// a time, but not the witness (a `kill PID1 PID2` naming both: the command gets it twice); one
/// that signals tolv-run more than some 10 ms before the processes below it (process tracking
/// that goes from the parents down on a machine too busy to run it at once); and the same signal
/// sent twice to the whole group faster than tolv-run takes the first one from the witness (the
/// second is passed on). Without a witness (it could not be forked), every signal not from the
/// kernel or the command is passed on.
///
/// A signal that was ignored when tolv-run started is left ignored (and so it stays for the
/// command, as without tolv-run). SIGCHLD and the handled signals write a byte to the wake pipe.
/// SIGPIPE is ignored in tolv-run, whose writes see EPIPE instead.
///
/// SIGCONT is never passed on (a stop and continuation of tolv-run's process group reach the
/// command themselves; one of tolv-run alone did not stop the command); it is noted with its time
/// (takeContinued) and writes a byte to the wake pipe.
///
/// A command apart (on a pseudo-terminal of its own, in a session of its own) shares no process
/// group with tolv-run: then there is no witness, every handled signal but the command's own is
/// passed on (the terminal's included), SIGTSTP is passed to the command's process group, and
/// SIGWINCH is noted (takeWindowChange); SIGCHLD comes when the command stops too.
namespace runsignals {

/// Installs the handlers with those signals blocked; `wakeFd` is the non-blocking write end of
/// the wake pipe. `commandMask` receives the mask the command must start with (tolv-run's own,
/// before the blocking) and `commandDefaults` the signals to set back to their default action.
void install(int wakeFd, sigset_t& commandMask, sigset_t& commandDefaults, bool commandApart);

/// True once after each SIGWINCH (a command apart only).
bool takeWindowChange();

/// When the last SIGCONT came (on the steady clock), once after each.
std::optional<std::chrono::steady_clock::time_point> takeContinued();

/// Stops tolv-run as SIGTSTP does by default, and returns when it is continued, or at once when it
/// cannot be stopped (SIGTSTP ignored at the start, or an orphaned process group).
void stopSelf();

/// The command runs as `pid` from now on (pid <= 0: it could not be started).
void commandStarted(pid_t pid);

/// Unblocks the handled signals in the calling thread; signals that came in meanwhile are handled
/// (and passed on) now.
void unblock();

/// The command has ended and is about to be reaped: nothing is passed to its pid any more.
void commandEnded();

/// True once a passed-on signal has arrived after commandEnded() that is not the first of them:
/// a batch system that signals every process of a job may end the command (through its children)
/// before tolv-run's copy arrives, and that copy does not cut tolv-run's wait for the monitor.
bool signalAfterEnd();

/// Ends the witness; done before tolv-run exits.
void release();

/// Ends tolv-run by `signo`, as the command was ended: the default action restored and the signal
/// unblocked and raised, with no core file of tolv-run's own (RLIMIT_CORE 0). Exits 128 + signo
/// should the signal not end the process.
[[noreturn]] void dieBy(int signo);

} // namespace runsignals

#endif // TOLV_CLIENT_RUNSIGNALS_H_
