/*
 * Runs the command's pseudo-terminal beside the user's terminal and keeps modes, window size and
 * job control in step. open() saves the user's modes, takeTerminal() derives raw mode from them
 * and restore() puts them back; raw_ tells whether there is anything to undo, so repeated restores
 * are harmless. stopWithCommand() goes through a whole stop and resume with these same steps.
 */
#include "TerminalSession.h"

#include "RunSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

/// tcsetattr on standard input with SIGTTOU blocked, so that setting the modes back never stops
/// tolv-run.
void setModes(const termios& modes) {
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
    while (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0 && errno == EINTR) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalSession::~TerminalSession() {
    restore();
    closeFd(slave_);
    closeFd(master_);
    closeFd(sizeFrom_);
}

bool TerminalSession::open(bool passInput) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, path, sizeof path) != 0) {
        // Whatever was opened so far stays in the members, and the destructor closes it.
        return false;
    }
    slavePath_ = path;
    slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        return false;
    }
    passInput_ = passInput;
    sizeFrom_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int modesFrom = passInput ? STDIN_FILENO : STDOUT_FILENO;
    haveModes_ = ::tcgetattr(modesFrom, &modes_) == 0;
    if (haveModes_) {
        ::tcsetattr(slave_, TCSANOW, &modes_);
    }
    copyWindowSize();
    return true;
}

void TerminalSession::closeSlave() { closeFd(slave_); }

bool TerminalSession::takeTerminal() {
    // In the background, as after bg, the foreground group is another one; the terminal is then
    // left alone.
    if (!passInput_ || !haveModes_ || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
        return false;
    }
    termios raw = modes_;
    ::cfmakeraw(&raw);
    setModes(raw);
    raw_ = true;
    return true;
}

void TerminalSession::restore() {
    if (raw_) {
        setModes(modes_);
        raw_ = false;
    }
}

void TerminalSession::copyWindowSize() const {
    winsize size{};
    // Standard input's terminal serves as the fallback when the copied standard output gives no
    // size.
    if (master_ >= 0 && (::ioctl(sizeFrom_, TIOCGWINSZ, &size) == 0 ||
                         ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0)) {
        // The kernel sends SIGWINCH to the command's foreground group when the size changes.
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
}

void TerminalSession::typed(const char* bytes, std::size_t size) const {
    termios modes{};
    // The command may have changed its modes: with ISIG off or the suspend key disabled, Ctrl-Z is
    // plain input and must stop nothing.
    if (::tcgetattr(master_, &modes) != 0 || (modes.c_lflag & ISIG) == 0 ||
        modes.c_cc[VSUSP] == _POSIX_VDISABLE) {
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<cc_t>(bytes[i]) == modes.c_cc[VSUSP]) {
            const pid_t group = ::tcgetpgrp(master_);
            if (group > 0) {
                ::kill(-group, SIGSTOP);
            }
            return;
        }
    }
}

bool TerminalSession::stopWithCommand(pid_t command) {
    // The command may have put another job in the foreground, so that group is noted here to be
    // continued along with the command's own below.
    const pid_t group = ::tcgetpgrp(master_);
    restore();
    runsignals::stopSelf();
    copyWindowSize();
    // Size and raw mode are set before the SIGCONTs, so the command resumes on a terminal that is
    // ready.
    const bool input = takeTerminal();
    if (group > 0 && group != command) {
        ::kill(-group, SIGCONT);
    }
    ::kill(-command, SIGCONT);
    return input;
}
