#include "RunSignals.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace runsignals {
namespace {

const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

constexpr pid_t kNotYet = 0;
constexpr pid_t kGone = -1;

std::atomic<pid_t> command{kNotYet};
std::atomic<int> wakeFd{-1};
volatile std::sig_atomic_t lateSignal = 0;
sigset_t handled;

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
        return true;
    }
    return (info->si_code == SI_USER || info->si_code == SI_QUEUE) && info->si_pid == pid;
}

void onForwarded(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const pid_t pid = command.load();
    if (pid > 0) {
        if (!reachedCommand(info, pid)) {
            ::kill(pid, signo);
        }
    } else if (pid == kGone) {
        lateSignal = 1;
    }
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

} // namespace

void install(int fd, sigset_t& commandMask, sigset_t& commandDefaults) {
    wakeFd = fd;
    sigemptyset(&handled);
    sigemptyset(&commandDefaults);
    for (int signo : kForwarded) {
        if (!ignoredAtStart(signo)) {
            sigaddset(&handled, signo);
        }
    }
    sigaddset(&handled, SIGCHLD);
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
    child.sa_flags = SA_NOCLDSTOP;
    child.sa_handler = onChild;
    ::sigaction(SIGCHLD, &child, nullptr);

    if (!ignoredAtStart(SIGPIPE)) {
        ::signal(SIGPIPE, SIG_IGN);
        sigaddset(&commandDefaults, SIGPIPE);
    }
}

void commandStarted(pid_t pid) { command = pid > 0 ? pid : kGone; }

void unblock() { ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr); }

void commandEnded() { command = kGone; }

bool signalAfterEnd() { return lateSignal != 0; }

} // namespace runsignals
