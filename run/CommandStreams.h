#ifndef TOLV_RUN_COMMANDSTREAMS_H_
#define TOLV_RUN_COMMANDSTREAMS_H_

#include "ChildCommand.h"
#include "OutputPump.h"
#include "OutputTail.h"
#include "TerminalSession.h"

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// A pipe whose ends are closed when it goes (unless taken).
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    bool open(int flags);
    void closeWriteEnd();
    int takeReadEnd();
};

/// How the command's output reaches tolv-run, chosen from tolv-run's own descriptors:
/// - Own: no capture (--tail 0); the command has tolv-run's streams.
/// - Terminal: standard output is a terminal; the command gets a pseudo-terminal
///   (TerminalSession) as its standard output, as its standard error too when that is the same
///   terminal (one tail "output"; else standard error goes through a pipe, tail "stderr"), and as
///   its standard input when that is a terminal.
/// - Merged: standard output and error are the same file (the same device and inode: one file
///   for both, `>file 2>&1`, /dev/null): one pipe carries both in the order written, one tail
///   "output".
/// - Separate: a pipe for each, tails "stdout" and "stderr".
enum class StreamMode { Own, Terminal, Merged, Separate };

class CommandStreams {
public:
    CommandStreams(int tailLines, std::size_t lineBytes);

    StreamMode mode() const { return mode_; }
    /// Opens the pipes or the pseudo-terminal; false with errno set.
    bool open();
    /// The command's side of them.
    void prepare(CommandSetup& setup) const;
    /// After the start: tolv-run's copies of the command's side go.
    void closeCommandEnds();
    /// Hands the streams and their tails to `pump`; standard output goes on to `realStdout`.
    void addTo(OutputPump& pump, int realStdout);
    /// The tails, with the kinds they are published as.
    std::vector<PublishedTail> tails() const;
    /// The pseudo-terminal, or null.
    TerminalSession* terminal() { return terminal_.get(); }

private:
    void addTail(const char* kind);

    const int tailLines_;
    const std::size_t lineBytes_;
    StreamMode mode_;
    Pipe out_;
    Pipe err_;
    std::unique_ptr<TerminalSession> terminal_;
    bool errorOnTerminal_ = false;
    /// A list, so that the pump's pointers to the tails stay good.
    std::list<std::pair<std::string, OutputTail>> tails_;
};

#endif // TOLV_RUN_COMMANDSTREAMS_H_
