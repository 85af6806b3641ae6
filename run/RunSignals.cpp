#include "RunSignals.h"

#include "SignalWitness.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace runsignals {
namespace {

const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

constexpr pid_t kNotYet = 0;
constexpr pid_t kGone = -1;

std::atomic<pid_t> command{kNotYet};
std::atomic<int> wakeFd{-1};
volatile std::sig_atomic_t lateSignal = 0;
volatile std::sig_atomic_t signalled = 0; // a passed-on signal has arrived
volatile std::sig_atomic_t windowChanged = 0;
volatile std::sig_atomic_t continued = 0;
std::atomic<long long> continuedAt{0}; // CLOCK_MONOTONIC (the steady clock) in nanoseconds
static_assert(std::atomic<long long>::is_always_lock_free, "set from a signal handler");
bool apart = false;
bool stopIgnored = false;
sigset_t handled;
SignalWitness witness;

void wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd.load(), &byte, 1);
}

/// True when the signal has reached the command already: sent by the kernel to the process group
/// both share (a terminal's signals), or sent by the command itself.
bool reachedCommand(const siginfo_t* info, pid_t pid) {
    if (info == nullptr) {
        return false;
    }
    if (info->si_code == SI_KERNEL) {
        return !apart; // a terminal's signal reaches its foreground group, the command's if shared
    }
    return (info->si_code == SI_USER || info->si_code == SI_QUEUE) && info->si_pid == pid;
}

void onForwarded(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const pid_t pid = command.load();
    // The witness is asked every time, so that a signal that reached it is taken back from it.
    const bool reached = reachedCommand(info, pid);
    const bool reachedAll = witness.sawToo(signo, !reached && pid > 0);
    if (pid > 0) {
        if (!reached && !reachedAll) {
            ::kill(pid, signo);
        }
    } else if (pid == kGone && signalled) {
        // A further signal: someone insists. A first one after the command's end is the copy of
        // a signal sent to every process of a job, which ended the command a moment before.
        lateSignal = 1;
    }
    signalled = 1;
    wake();
    errno = savedErrno;
}

/// SIGCONT: when it came (clock_gettime is async-signal-safe), then that it came.
void noteContinued() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    continuedAt = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    continued = 1;
}

/// SIGWINCH, SIGCONT and SIGTSTP for a command apart.
void onJobControl(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (signo == SIGWINCH) {
        windowChanged = 1;
    } else if (signo == SIGCONT) {
        noteContinued();
    } else if (const pid_t pid = command.load(); pid > 0 && !reachedCommand(info, pid)) {
        // The command stops, and tolv-run with it (see stopSelf); SIGTSTP would be discarded, as
        // the command's process group is orphaned (its parent is in another session).
        ::kill(-pid, SIGSTOP);
    }
    wake();
    errno = savedErrno;
}

/// SIGCONT for a command that shares tolv-run's process group: noted only, never passed on.
void onContinued(int) {
    const int savedErrno = errno;
    noteContinued();
    wake();
    errno = savedErrno;
}

void onChild(int) {
    const int savedErrno = errno;
    wake();
    errno = savedErrno;
}

bool ignoredAtStart(int signo) {
    struct sigaction current {};
    return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

const int kJobControl[] = {SIGWINCH, SIGCONT, SIGTSTP};

void installJobControl(sigset_t& commandDefaults) {
    struct sigaction action {};
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = onJobControl;
    for (int signo : kJobControl) {
        if (signo == SIGTSTP && stopIgnored) {
            continue;
        }
        ::sigaction(signo, &action, nullptr);
        sigaddset(&commandDefaults, signo);
    }
}

} // namespace

void install(int fd, sigset_t& commandMask, sigset_t& commandDefaults, bool commandApart) {
    wakeFd = fd;
    apart = commandApart;
    stopIgnored = ignoredAtStart(SIGTSTP);
    sigemptyset(&handled);
    sigemptyset(&commandDefaults);
    for (int signo : kForwarded) {
        if (!ignoredAtStart(signo)) {
            sigaddset(&handled, signo);
        }
    }
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGCONT);
    if (apart) {
        sigaddset(&handled, SIGWINCH);
        if (!stopIgnored) {
            sigaddset(&handled, SIGTSTP);
        }
    }
    // The command starts with the mask tolv-run was started with.
    ::sigprocmask(SIG_BLOCK, &handled, &commandMask);

    struct sigaction action {};
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = onForwarded;
    for (int signo : kForwarded) {
        if (sigismember(&handled, signo)) {
            ::sigaction(signo, &action, nullptr);
            sigaddset(&commandDefaults, signo);
        }
    }
    struct sigaction child {};
    sigfillset(&child.sa_mask);
    child.sa_flags = apart ? SA_RESTART : SA_NOCLDSTOP; // apart: a stopped command wakes us too
    child.sa_handler = onChild;
    ::sigaction(SIGCHLD, &child, nullptr);
    if (apart) {
        installJobControl(commandDefaults);
    } else {
        struct sigaction continuation {};
        sigfillset(&continuation.sa_mask);
        continuation.sa_flags = SA_RESTART;
        continuation.sa_handler = onContinued;
        ::sigaction(SIGCONT, &continuation, nullptr);
        sigaddset(&commandDefaults, SIGCONT);
    }

    if (!ignoredAtStart(SIGPIPE)) {
        ::signal(SIGPIPE, SIG_IGN);
        sigaddset(&commandDefaults, SIGPIPE);
    }
    if (!apart) {
        witness.start(); // without it, every signal not from the kernel or the command is passed on
    }
}

bool takeWindowChange() {
    const bool changed = windowChanged != 0;
    windowChanged = 0;
    return changed;
}

std::optional<std::chrono::steady_clock::time_point> takeContinued() {
    if (continued == 0) {
        return std::nullopt;
    }
    continued = 0;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(continuedAt.load()));
}

void stopSelf() {
    if (stopIgnored) {
        return;
    }
    struct sigaction own {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTSTP, &fallback, &own);
    ::raise(SIGTSTP); // stops every thread until SIGCONT; discarded in an orphaned process group
    ::sigaction(SIGTSTP, &own, nullptr);
}

void commandStarted(pid_t pid) { command = pid > 0 ? pid : kGone; }

void unblock() { ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr); }

void commandEnded() { command = kGone; }

bool signalAfterEnd() { return lateSignal != 0; }

void release() { witness.stop(); }

void dieBy(int signo) {
    release();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    // The command has dumped its core, if any; tolv-run leaves none of its own.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    // Still here: the signal does not end a process by default.
    ::_exit(128 + signo);
}

} // namespace runsignals
