#ifndef TOLV_CLIENT_SIGNALWITNESS_H_
#define TOLV_CLIENT_SIGNALWITNESS_H_

#include <csignal>
#include <sys/types.h>

/// A small child process of tolv-run that shows whether a signal tolv-run took was sent to
/// tolv-run alone or to every process around it as well, and so to the command already.
///
/// The witness is forked from tolv-run before the command starts, in tolv-run's process group
/// and among its descendants, exactly where the command is. It keeps the passed-on signals
/// blocked and never takes one by itself, so a signal sent to it stays pending, where tolv-run
/// reads it from /proc/<witness>/status. A signal sent to the process group (kill -SIG -PGID, a
/// batch system's "signal the whole job", a terminal) or to every process of a job one by one (a
/// batch system's process tracking, which signals descendants before their parents) reaches the
/// witness too; one sent to tolv-run's pid alone (kill PID, `scancel --batch`) does not.
///
/// Once seen, the witness is asked to take the signal (a byte on a socket, answered with a byte),
/// so that the next one of the same kind can be seen too. The witness ends with tolv-run: at the
/// end of its socket, or through PR_SET_PDEATHSIG when tolv-run is killed.
class SignalWitness {
public:
    SignalWitness() = default;
    ~SignalWitness() { stop(); }
    SignalWitness(const SignalWitness&) = delete;
    SignalWitness& operator=(const SignalWitness&) = delete;

    /// Forks the witness. The signals it watches must be blocked in the caller, and no other thread
    /// may run yet. False (and no witness) when it cannot be started.
    bool start();

    /// True when `signo` is pending in the witness (then taken from it). With `lookAgain`, when it
    /// is not there at once, looks again a few times within some 10 ms, for senders that signal
    /// tolv-run before the processes below it. Async-signal-safe; false when there is no witness.
    bool sawToo(int signo, bool lookAgain) const;

    /// Ends the witness and reaps it (async-signal-safe).
    void stop();

    pid_t pid() const { return pid_; }

private:
    bool pendingNow(int signo) const;
    void takeBack(int signo) const;

    pid_t pid_ = -1;
    int socket_ = -1;
    char statusPath_[40] = {}; // /proc/<witness>/status
};

#endif // TOLV_CLIENT_SIGNALWITNESS_H_
