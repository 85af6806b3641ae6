/*
 * Keeps the last lines of a byte stream that arrives in chunks cut anywhere. A chunk's line feeds
 * are counted first, so that lines which later ones in it would push out are numbered without
 * being stored; the rest go into a ring, overwriting its oldest slots. Bytes after the last line
 * feed wait as a pending line until a later chunk ends it. Reading starts at the ring's oldest
 * slot and puts the pending line last.
 */
#include "OutputTail.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

/// The number of line feeds in the bytes; sixteen bytes a step where the processor allows, since
/// every byte a command writes passes through here.
std::size_t countNewlines(const char* data, std::size_t size) {
    std::size_t count = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i newline = _mm_set1_epi8('\n');
    while (size - i >= 16) {
        // Each byte lane counts up to 255 matches before the lanes are summed.
        __m128i lanes = _mm_setzero_si128();
        const std::size_t steps = std::min<std::size_t>((size - i) / 16, 255);
        for (std::size_t step = 0; step < steps; ++step, i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            // A matching byte compares as 0xFF, that is -1, so subtracting it adds one to its
            // lane.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        // Each half sums eight lanes, at most 8 x 255 = 2040, so one 16-bit word holds it.
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
#endif
    for (; i < size; ++i) {
        count += data[i] == '\n';
    }
    return count;
}

const char* lastNewlineBefore(const char* data, const char* end) {
    return static_cast<const char*>(memrchr(data, '\n', static_cast<std::size_t>(end - data)));
}

} // namespace

OutputTail::OutputTail(int lines, std::size_t maxLineBytes)
    : capacity_(static_cast<std::size_t>(std::max(lines, 0))), maxLineBytes_(maxLineBytes),
      ring_(capacity_) {}

void OutputTail::feed(const char* data, std::size_t size) {
    if (capacity_ == 0 || size == 0) {
        return;
    }
    const char* const end = data + size;
    const std::size_t newlines = countNewlines(data, size);
    if (newlines == 0) {
        appendPending(data, size);
        return;
    }
    // Of the lines that end in these bytes only the last `kept` can still be among the last lines:
    // the ones before are counted, not copied.
    const std::size_t kept = std::min(newlines, capacity_);
    const char* const lastNewline = lastNewlineBefore(data, end);
    const char* start = data;
    // With capacity 2, "a\nb\nc\nd\ne" has 4 line feeds: two steps back from the one after d reach
    // the one after b. Of the two skipped lines one is added here, the other by finishLine, which
    // also discards the pending bytes that began the first.
    if (kept < newlines) {
        const char* before = lastNewline;
        for (std::size_t i = 0; i < kept; ++i) {
            before = lastNewlineBefore(data, before);
        }
        completeLines_ += static_cast<long long>(newlines - kept - 1);
        finishLine(nullptr, 0, false);
        start = before + 1;
    }
    while (start <= lastNewline) {
        const char* newline =
            static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        finishLine(start, static_cast<std::size_t>(newline - start), true);
        start = newline + 1;
    }
    appendPending(start, static_cast<std::size_t>(end - start));
}

std::vector<TailLine> OutputTail::lines() const {
    std::vector<TailLine> result;
    for (std::size_t i = 0; i < capacity_; ++i) {
        const TailLine& line = ring_[(next_ + i) % capacity_];
        if (line.number > 0) {
            result.push_back(line);
        }
    }
    if (pendingLength_ > 0) {
        result.push_back({completeLines_ + 1, pending_});
        // The unfinished line displaces the oldest from the result only; the ring still holds that
        // one.
        if (result.size() > capacity_) {
            result.erase(result.begin());
        }
    }
    return result;
}

void OutputTail::finishLine(const char* data, std::size_t size, bool keep) {
    ++completeLines_;
    if (keep) {
        // When a chunk opens with the line feed, its carriage return may have ended the chunk
        // before.
        const bool endsInCR = size > 0 ? data[size - 1] == '\r' : pendingEndsInCR_;
        const std::size_t textLength = pendingLength_ + size - (endsInCR ? 1 : 0);
        TailLine& slot = ring_[next_];
        slot.number = completeLines_;
        slot.text.assign(pending_);
        // Cannot wrap below zero, since appendPending holds pending_ to the limit.
        const std::size_t room = maxLineBytes_ - slot.text.size();
        slot.text.append(data, std::min(size, room));
        // With a limit of 3, "ab\r" was stored whole and is cut to 2; with a limit of 2 the
        // carriage return was not copied.
        if (slot.text.size() > textLength) {
            slot.text.resize(textLength);
        }
        next_ = (next_ + 1) % capacity_;
    }
    pending_.clear();
    pendingLength_ = 0;
    pendingEndsInCR_ = false;
}

void OutputTail::appendPending(const char* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    pendingLength_ += size;
    pendingEndsInCR_ = data[size - 1] == '\r';
    pending_.append(data, std::min(size, maxLineBytes_ - pending_.size()));
}
