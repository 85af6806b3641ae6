/*
 * Sets up how a command's output travels through tolv-run and keeps the last lines of it. The
 * constructor picks a mode from tolv-run's own descriptors, and the other methods follow it. The
 * order matters: open, then prepare to fill the setup for the start, closeCommandEnds once the
 * command has been started, and addTo to give the reading ends to the pump. The pump fills the
 * tails held here, so this object must outlive its use of them.
 */
#include "CommandStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    // A descriptor that fstat fails on, such as a closed one, counts as different, which leads to
    // separate pipes.
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

StreamMode chooseMode(int tailLines) {
    if (tailLines == 0) {
        return StreamMode::Own;
    }
    if (isTerminal(STDOUT_FILENO)) {
        return StreamMode::Terminal;
    }
    return sameFile(STDOUT_FILENO, STDERR_FILENO) ? StreamMode::Merged : StreamMode::Separate;
}

void closeEnd(int& end) {
    if (end >= 0) {
        ::close(end);
        // Marking the end as gone keeps the destructor from closing a number that may by then
        // belong to another file.
        end = -1;
    }
}

} // namespace

Pipe::~Pipe() {
    closeEnd(readEnd);
    closeEnd(writeEnd);
}

bool Pipe::open(int flags) {
    // Call this only on a pipe that holds no ends, as they would be overwritten without being
    // closed.
    int ends[2];
    if (::pipe2(ends, flags) != 0) {
        return false;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

void Pipe::closeWriteEnd() { closeEnd(writeEnd); }

int Pipe::takeReadEnd() {
    const int end = readEnd;
    // The caller owns the descriptor from here on.
    readEnd = -1;
    return end;
}

CommandStreams::CommandStreams(int tailLines, std::size_t lineBytes)
    : tailLines_(tailLines), lineBytes_(lineBytes), mode_(chooseMode(tailLines)) {}

bool CommandStreams::open() {
    switch (mode_) {
    case StreamMode::Own:
        return true;
    case StreamMode::Merged:
        return out_.open(O_CLOEXEC);
    case StreamMode::Separate:
        return out_.open(O_CLOEXEC) && err_.open(O_CLOEXEC);
    case StreamMode::Terminal:
        break;
    }
    terminal_ = std::make_unique<TerminalSession>();
    // Standard output is known to be a terminal here, so a match means standard error is on it too
    // and needs no pipe.
    errorOnTerminal_ = sameFile(STDOUT_FILENO, STDERR_FILENO);
    return terminal_->open(isTerminal(STDIN_FILENO)) && (errorOnTerminal_ || err_.open(O_CLOEXEC));
}

void CommandStreams::prepare(CommandSetup& setup) const {
    setup.stdoutFd = out_.writeEnd;
    // In mode Own both ends are still -1, which leaves the command with tolv-run's streams.
    setup.stderrFd = mode_ == StreamMode::Merged ? out_.writeEnd : err_.writeEnd;
    if (terminal_) {
        setup.terminalPath = terminal_->slavePath();
        setup.terminalInput = terminal_->passesInput();
        setup.terminalError = errorOnTerminal_;
    }
}

void CommandStreams::closeCommandEnds() {
    // A reader sees the end of a pipe only when no write end is left open, so tolv-run's copies
    // must go.
    out_.closeWriteEnd();
    err_.closeWriteEnd();
    if (terminal_) {
        terminal_->closeSlave();
    }
}

void CommandStreams::addTail(const char* kind) { tails_.emplace_back(kind, OutputTail(tailLines_, lineBytes_)); }

void CommandStreams::addTo(OutputPump& pump, int realStdout) {
    switch (mode_) {
    case StreamMode::Own:
        return;
    case StreamMode::Merged:
        addTail("output");
        pump.addStream(out_.takeReadEnd(), realStdout, tails_.back().second);
        return;
    case StreamMode::Separate:
        addTail("stdout");
        pump.addStream(out_.takeReadEnd(), realStdout, tails_.back().second);
        break;
    case StreamMode::Terminal:
        addTail(errorOnTerminal_ ? "output" : "stdout");
        pump.addTerminal(terminal_->master(), realStdout, tails_.back().second);
        if (terminal_->passesInput()) {
            pump.addInput(STDIN_FILENO, terminal_->master());
        }
        if (errorOnTerminal_) {
            return;
        }
        break;
    }
    // Reached by Separate, and by Terminal when standard error leads elsewhere.
    addTail("stderr");
    pump.addStream(err_.takeReadEnd(), STDERR_FILENO, tails_.back().second);
}

std::vector<PublishedTail> CommandStreams::tails() const {
    std::vector<PublishedTail> published;
    for (const auto& [kind, tail] : tails_) {
        published.push_back({kind, tail.lines()});
    }
    return published;
}
