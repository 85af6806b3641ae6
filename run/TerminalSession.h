#ifndef TOLV_RUN_TERMINALSESSION_H_
#define TOLV_RUN_TERMINALSESSION_H_

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <termios.h>

/// The pseudo-terminal a command runs on when tolv-run's standard output is a terminal, and what
/// tolv-run does to its own terminal meanwhile.
///
/// The pseudo-terminal starts with the modes of tolv-run's terminal and its window size; later
/// sizes are copied on each SIGWINCH. When standard input is a terminal too, it is the command's
/// input: tolv-run's terminal is put in raw mode while tolv-run is in its foreground, so that
/// every key (Ctrl-C, Ctrl-Z, Ctrl-D included) reaches the command's terminal, whose line
/// discipline does what the shell's terminal would have done. The modes are restored before
/// tolv-run stops, when the command has ended, and when this goes.
///
/// Ctrl-Z stops the command (its terminal sends it SIGTSTP); tolv-run then gives its terminal
/// back and stops itself, so the shell shows the job stopped; `fg` continues tolv-run, which takes
/// raw mode again, copies the window size and continues the command; `bg` continues it without
/// the terminal (the command runs on, its input waits).
class TerminalSession {
public:
    TerminalSession() = default;
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    /// Opens the pseudo-terminal; `passInput`: standard input is a terminal to pass on. False with
    /// errno set when it cannot be opened.
    bool open(bool passInput);

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    bool passesInput() const { return passInput_; }
    bool raw() const { return raw_; }

    /// The command has its terminal open: tolv-run's descriptor of it goes, so the master reads
    /// the end once the command and what it left behind have closed it.
    void closeSlave();

    /// Raw mode on standard input's terminal when tolv-run is in its foreground; true when the
    /// input may be read.
    bool takeTerminal();
    /// The modes tolv-run found, back on its terminal (when it changed them).
    void restore();
    /// The window size of tolv-run's terminal onto the command's.
    void copyWindowSize() const;
    /// Typed bytes the command's terminal got: its suspend key (Ctrl-Z) stops the command's
    /// foreground process group with SIGSTOP, as the SIGTSTP its terminal sends is discarded (the
    /// group is orphaned: its parent, tolv-run, is in another session).
    void typed(const char* bytes, std::size_t size) const;
    /// The command has stopped: gives the terminal back, stops tolv-run until it is continued,
    /// then takes the terminal again and continues the command. True when input may be read.
    bool stopWithCommand(pid_t command);

private:
    int master_ = -1;
    int slave_ = -1;
    /// Standard output's terminal, whose window size is copied (tolv-run's descriptor 1 goes to
    /// /dev/null once the command runs).
    int sizeFrom_ = -1;
    std::string slavePath_;
    bool passInput_ = false;
    bool haveModes_ = false;
    bool raw_ = false;
    termios modes_{};
};

/// True for a descriptor that is a terminal.
bool isTerminal(int fd);

#endif // TOLV_RUN_TERMINALSESSION_H_
