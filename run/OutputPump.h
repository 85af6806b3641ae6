#ifndef TOLV_CLIENT_OUTPUTPUMP_H_
#define TOLV_CLIENT_OUTPUTPUMP_H_

#include "OutputTail.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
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

    /// The same for a pseudo-terminal's master `from` (not taken over): at the end it is read
    /// until the terminal reports its last writer gone, or no byte comes for 50 ms, as bytes the
    /// command wrote just before its end may still be on their way.
    void addTerminal(int from, int to, OutputTail& tail);

    /// Passes what can be read from `from` (not taken over, left blocking: a terminal tolv-run
    /// shares with its shell) on to `to` (non-blocking; bytes it cannot take yet wait, and `from`
    /// is not read meanwhile) while allowed.
    void addInput(int from, int to);
    /// Whether the input may be read now (false while tolv-run is not in its terminal's
    /// foreground: a read would stop it).
    void allowInput(bool allowed) { inputAllowed_ = allowed; }
    /// Called with the bytes of the input once they have been passed on.
    void onInput(std::function<void(const char*, std::size_t)> seen) { inputSeen_ = std::move(seen); }

    /// Passes output on until `finished()` returns true after a wake, then reads what is already in
    /// the pipes (at most twice their capacity, so a process still writing cannot hold us).
    void run(const std::function<bool()>& finished);

private:
    struct Stream;
    /// One read and its write; true when bytes came.
    bool pass(Stream& stream);
    void drain(Stream& stream);
    static void closeStream(Stream& stream);
    void drainTerminal(Stream& stream);
    void drainWake();
    void passInput();
    void flushInput();

    const int wakeFd_;
    std::vector<Stream> streams_;
    std::unique_ptr<char[]> buffer_;
    int inputFrom_ = -1;
    int inputTo_ = -1;
    bool inputAllowed_ = false;
    std::string pendingInput_;
    std::function<void(const char*, std::size_t)> inputSeen_;
};

#endif // TOLV_CLIENT_OUTPUTPUMP_H_
