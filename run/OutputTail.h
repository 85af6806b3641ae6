#ifndef TOLV_CLIENT_OUTPUTTAIL_H_
#define TOLV_CLIENT_OUTPUTTAIL_H_

#include <cstddef>
#include <string>
#include <vector>

/// One line of a command's output stream.
struct TailLine {
    /// Its number in the stream, 1 for the first line.
    long long number = 0;
    /// The line without its line end ("\n", or "\r\n"), cut to the tail's byte limit.
    std::string text;
};

/// The last lines of one output stream, fed with the stream's bytes as they come. Memory stays
/// within `lines` texts of at most `maxLineBytes` bytes each, whatever the stream holds: the bytes
/// of a line beyond the limit are counted and dropped, and only the lines that can still be among
/// the last are copied at all. Bytes are kept as they are (no character set is assumed).
class OutputTail {
public:
    OutputTail(int lines, std::size_t maxLineBytes);

    void feed(const char* data, std::size_t size);

    /// The last lines, oldest first. A last line without a line end counts as a line.
    std::vector<TailLine> lines() const;

private:
    /// Ends the line made of the pending bytes and `size` bytes at `data`; it is kept when `keep`.
    void finishLine(const char* data, std::size_t size, bool keep);
    void appendPending(const char* data, std::size_t size);

    const std::size_t capacity_;
    const std::size_t maxLineBytes_;
    /// Ring of the last complete lines; next_ is the slot the next one goes to.
    std::vector<TailLine> ring_;
    std::size_t next_ = 0;
    long long completeLines_ = 0;
    /// The line begun and not yet ended: its first bytes, its whole length, its last byte.
    std::string pending_;
    std::size_t pendingLength_ = 0;
    bool pendingEndsInCR_ = false;
};

#endif // TOLV_CLIENT_OUTPUTTAIL_H_
