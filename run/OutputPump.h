#ifndef TOLV_CLIENT_OUTPUTPUMP_H_
#define TOLV_CLIENT_OUTPUTPUMP_H_

#include "OutputTail.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

/// Passes a command's output streams on as they arrive, keeping each stream's tail, on the
/// calling thread: poll() over the streams' pipes and a wake pipe, read() and write().
///
/// Every byte read is written to the stream's target before the next read, so the command meets
/// the same back-pressure as without tolv-run, and the tail is fed from the same bytes. When a
/// target is gone (EPIPE) the stream's pipe is closed, so the command's next write meets a broken
/// pipe as it would have; other write errors drop the stream's pass-through and keep its capture.
/// Writes block; a target set to non-blocking mode by someone else is waited for with poll().
class OutputPump {
public:
    /// `wakeFd` is the read end of the wake pipe; its bytes are read and dropped.
    explicit OutputPump(int wakeFd);
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    /// Takes over the read end `from` (set to non-blocking here) and passes it on to `to`.
    void addStream(int from, int to, OutputTail& tail);

    /// Passes output on until `finished()` returns true after a wake, then reads what is already in
    /// the pipes (at most twice their capacity, so a process still writing cannot hold us).
    void run(const std::function<bool()>& finished);

private:
    struct Stream;
    /// One read and its write; true when bytes came.
    bool pass(Stream& stream);
    void drain(Stream& stream);
    void drainWake();

    const int wakeFd_;
    std::vector<Stream> streams_;
    std::unique_ptr<char[]> buffer_;
};

#endif // TOLV_CLIENT_OUTPUTPUMP_H_
