/*
 * Moves bytes between descriptors in a single poll() loop: output goes from each stream through
 * one shared buffer to its tail and target, and input goes the other way through a small pending
 * string. Streams and input are added before run(), which blocks until a wake finds the command
 * finished and then drains what is left. A descriptor of -1 marks a closed stream or an ended
 * input, and poll(), the drains and the destructor pass over it.
 */
#include "OutputPump.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// 64 KiB reads out of a 1 MiB pipe measured fastest: the bytes are still in the cache when the
// tail scans them, and the writer rarely waits for the pipe.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kPipeSize = 1024 * 1024;
// At 64 KiB a read, 16 reads take up to 1 MiB, as much as a full pipe of the requested size.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kInputBytes = 4096;
constexpr int kTerminalQuietMs = 50;
constexpr int kTerminalDrainMs = 1000;

enum class WriteResult { Done, TargetGone, Failed };

// Waits without a time limit. An error on the descriptor also ends the wait, and the next write()
// then reports it.
void waitWritable(int fd) {
    pollfd target{fd, POLLOUT, 0};
    while (::poll(&target, 1, -1) < 0 && errno == EINTR) {
    }
}

WriteResult writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the data, so the pointer and the size advance by what it
        // took.
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitWritable(fd);
        } else {
            return written < 0 && errno == EPIPE ? WriteResult::TargetGone : WriteResult::Failed;
        }
    }
    return WriteResult::Done;
}

} // namespace

// While passing is false, the stream is still read and fed to its tail but no longer written. Only
// an owned descriptor is closed here; the tail is borrowed and must outlive the pump's use of it.
struct OutputPump::Stream {
    int from;
    int to;
    OutputTail* tail;
    bool passing = true;
    bool owned = true;
    bool terminal = false;
};

OutputPump::OutputPump(int wakeFd) : wakeFd_(wakeFd), buffer_(new char[kBufferSize]) {}

OutputPump::~OutputPump() {
    for (Stream& stream : streams_) {
        if (stream.from >= 0 && stream.owned) {
            ::close(stream.from);
        }
    }
}

void OutputPump::addTerminal(int from, int to, OutputTail& tail) {
    ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
    streams_.push_back({from, to, &tail});
    streams_.back().owned = false;
    streams_.back().terminal = true;
}

void OutputPump::addInput(int from, int to) {
    inputFrom_ = from;
    inputTo_ = to;
}

void OutputPump::addStream(int from, int to, OutputTail& tail) {
    ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
    // A larger pipe means fewer wake-ups per megabyte; the kernel may refuse, which costs nothing.
    ::fcntl(from, F_SETPIPE_SZ, kPipeSize);
    streams_.push_back({from, to, &tail});
}

void OutputPump::run(const std::function<bool()>& finished) {
    std::vector<pollfd> polled;
    while (true) {
        // The list is rebuilt each round: the wake pipe at 0, the streams from 1, then the input's
        // source and target. With two streams those last two are at 3 and 4.
        polled.assign(1, {wakeFd_, POLLIN, 0});
        for (const Stream& stream : streams_) {
            // A closed stream keeps its place, so that polled[i + 1] stays streams_[i].
            polled.push_back({stream.from, POLLIN, 0});
        }
        const std::size_t inputAt = polled.size();
        // A negative descriptor is left out by poll().
        polled.push_back({inputAllowed_ && pendingInput_.empty() ? inputFrom_ : -1, POLLIN, 0});
        // The target is polled only while bytes are pending; an idle writable descriptor would
        // make poll() return at once, over and over.
        polled.push_back({pendingInput_.empty() ? -1 : inputTo_, POLLOUT, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            continue; // EINTR: the handler has written to the wake pipe
        }
        if (polled[0].revents != 0) {
            // Emptied before finished() is asked, so that a wake arriving during the check stays
            // in the pipe and ends the next poll().
            drainWake();
            if (finished()) {
                break;
            }
        }
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            // A few reads per wake-up spare a poll() per read; the bound keeps the other stream
            // and the wake pipe from waiting long behind a busy one.
            if (streams_[i].from >= 0 && polled[i + 1].revents != 0) {
                for (int reads = 0; reads < kReadsPerWake && pass(streams_[i]); ++reads) {
                }
            }
        }
        if (polled[inputAt].revents != 0) {
            passInput();
        } else if (polled[inputAt + 1].revents != 0) {
            flushInput();
        }
    }
    for (Stream& stream : streams_) {
        if (stream.terminal) {
            drainTerminal(stream);
        } else {
            drain(stream);
        }
    }
}

void OutputPump::passInput() {
    char bytes[kInputBytes];
    // The source is blocking, so it is read just once for each time poll() reports it ready.
    const ssize_t got = ::read(inputFrom_, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        inputFrom_ = -1; // the end of the input, or a terminal hung up
        return;
    }
    pendingInput_.assign(bytes, static_cast<std::size_t>(got));
    flushInput();
    if (inputSeen_) {
        // Gets the local copy, as flushInput() has already removed the written bytes from
        // pendingInput_.
        inputSeen_(bytes, static_cast<std::size_t>(got));
    }
}

void OutputPump::flushInput() {
    const ssize_t written = ::write(inputTo_, pendingInput_.data(), pendingInput_.size());
    if (written > 0) {
        // Bytes the target did not take stay pending, and run() waits for it to become writable
        // before reading more input.
        pendingInput_.erase(0, static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
        pendingInput_.clear(); // the command's terminal is gone
        inputFrom_ = -1;
    }
}

void OutputPump::closeStream(Stream& stream) {
    if (stream.owned) {
        ::close(stream.from);
    }
    stream.from = -1;
}

bool OutputPump::pass(Stream& stream) {
    const ssize_t got = ::read(stream.from, buffer_.get(), kBufferSize);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing to read for now: the stream stays open, and false ends the caller's read loop.
        return false;
    }
    // Zero is the end of a pipe. A pseudo-terminal's master fails with EIO on Linux once its last
    // writer is gone, and ends here too.
    if (got <= 0) {
        closeStream(stream);
        return false;
    }
    const auto size = static_cast<std::size_t>(got);
    // Fed before the write, so the tail has the bytes even when the target fails.
    stream.tail->feed(buffer_.get(), size);
    if (!stream.passing) {
        // Still true, so that reading goes on and the command does not block on a full pipe.
        return true;
    }
    switch (writeAll(stream.to, buffer_.get(), size)) {
    case WriteResult::Done:
        break;
    case WriteResult::TargetGone:
        closeStream(stream);
        break;
    case WriteResult::Failed:
        stream.passing = false;
        break;
    }
    return true;
}

void OutputPump::drain(Stream& stream) {
    // 2 * 1 MiB / 64 KiB = 32 reads at most; an empty or closed pipe ends the loop sooner.
    const std::size_t limit = 2 * static_cast<std::size_t>(kPipeSize) / kBufferSize;
    for (std::size_t reads = 0; stream.from >= 0 && reads < limit && pass(stream); ++reads) {
    }
}

void OutputPump::drainTerminal(Stream& stream) {
    const std::size_t limit = 2 * static_cast<std::size_t>(kPipeSize) / kBufferSize;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminalDrainMs);
    for (std::size_t reads = 0; stream.from >= 0 && reads < limit; ++reads) {
        pollfd master{stream.from, POLLIN, 0};
        // Stops after 50 ms of silence, or once a second has passed in all, which bounds the wait
        // for a process that keeps writing in small pieces. A hang-up also wakes poll(), and
        // pass() then closes the stream.
        if (::poll(&master, 1, kTerminalQuietMs) <= 0 || std::chrono::steady_clock::now() > until) {
            return;
        }
        pass(stream);
    }
}

void OutputPump::drainWake() {
    char bytes[64];
    // Reads until nothing is left, which needs a non-blocking wakeFd_: on a blocking one the last
    // read() would stall run().
    while (::read(wakeFd_, bytes, sizeof bytes) > 0) {
    }
}
