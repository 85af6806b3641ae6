#include "SignalWitness.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/// How often tolv-run looks for a signal in the witness, the gap between two looks, and how long
/// it waits for the witness to take a signal back.
constexpr int kLooks = 5;
constexpr long kLookGapNs = 2'500'000;
constexpr int kTakeBackMs = 200;

/// The witness's life: every byte from tolv-run names a signal to take from the pending ones; the
/// same byte goes back once it is taken. Ends when tolv-run's end of the socket closes.
[[noreturn]] void witness(int socket, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    ::prctl(PR_SET_NAME, "tolv-run-witness");
    // Hold nothing of tolv-run's: no pipe end, no terminal.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
        ::dup2(null, fd);
    }
    if (::dup2(socket, 3) < 0) {
        ::_exit(0);
    }
    ::close_range(4, UINT_MAX, 0);
    unsigned char signo = 0;
    while (::read(3, &signo, 1) == 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        const timespec now{0, 0};
        while (::sigtimedwait(&one, nullptr, &now) == signo) {
        }
        if (::write(3, &signo, 1) != 1) {
            break;
        }
    }
    ::_exit(0);
}

/// The bit mask after "<name>:\t" in a /proc status text, or 0.
unsigned long long maskAfter(const char* text, const char* name) {
    const char* at = std::strstr(text, name);
    if (at == nullptr) {
        return 0;
    }
    unsigned long long mask = 0;
    for (at += std::strlen(name); *at == '\t' || *at == ' '; ++at) {
    }
    for (;; ++at) {
        const char c = *at;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0) {
            return mask;
        }
        mask = (mask << 4) | static_cast<unsigned>(digit);
    }
}

} // namespace

bool SignalWitness::start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        witness(ends[1], parent);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    pid_ = pid;
    socket_ = ends[0];
    std::snprintf(statusPath_, sizeof statusPath_, "/proc/%d/status", static_cast<int>(pid));
    return true;
}

bool SignalWitness::pendingNow(int signo) const {
    const int fd = ::open(statusPath_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    const unsigned long long bit = 1ULL << (signo - 1);
    return ((maskAfter(text, "\nShdPnd:") | maskAfter(text, "\nSigPnd:")) & bit) != 0;
}

void SignalWitness::takeBack(int signo) const {
    unsigned char byte = 0;
    while (::recv(socket_, &byte, 1, MSG_DONTWAIT) == 1) { // a late answer to an earlier one
    }
    byte = static_cast<unsigned char>(signo);
    if (::write(socket_, &byte, 1) != 1) {
        return;
    }
    pollfd answer{socket_, POLLIN, 0};
    unsigned char echoed = 0;
    if (::poll(&answer, 1, kTakeBackMs) == 1) {
        [[maybe_unused]] const ssize_t ignored = ::read(socket_, &echoed, 1);
    }
}

bool SignalWitness::sawToo(int signo, bool lookAgain) const {
    if (pid_ <= 0 || signo <= 0 || signo > 64) {
        return false;
    }
    for (int look = 0; look < (lookAgain ? kLooks : 1); ++look) {
        if (look > 0) {
            const timespec gap{0, kLookGapNs};
            ::nanosleep(&gap, nullptr);
        }
        if (pendingNow(signo)) {
            takeBack(signo);
            return true;
        }
    }
    return false;
}

void SignalWitness::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::close(socket_);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    socket_ = -1;
}
