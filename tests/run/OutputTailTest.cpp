// The tail of an output stream: numbering, line ends, the cut, and bytes fed in any pieces.
#include "OutputTail.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::pair<long long, std::string>>;

// Checks how OutputTail turns a byte stream into its last lines, each with its number in the
// stream and cut to a byte limit. linesOf makes the result comparable as pairs, and tailOf feeds a
// stream in one call. A table covers the edge cases, random streams are compared with
// referenceTail, a slower and simpler working of the same rules, and two large inputs check memory
// and numbering.
Lines linesOf(const OutputTail& tail) {
    Lines lines;
    for (const TailLine& line : tail.lines()) {
        lines.emplace_back(line.number, line.text);
    }
    return lines;
}

Lines tailOf(const std::string& stream, int lines, std::size_t maxBytes) {
    OutputTail tail(lines, maxBytes);
    tail.feed(stream.data(), stream.size());
    return linesOf(tail);
}

TEST(OutputTailTest, KeepsTheLastLinesNumberedFromTheStreamStart) {
    struct Case {
        const char* name;
        std::string stream;
        int lines;
        Lines expected;
    };
    // Each case runs with a limit of 5 bytes, so "abcdefgh" becomes "abcde" and the next line is
    // still number 2. In "abcde\r\n" the CR is the sixth byte and belongs to the line end, not the
    // text. The case with a NUL gives its lengths, since a plain literal would stop there.
    const Case cases[] = {
        {"nothing", "", 3, {}},
        {"fewer lines than the tail", "a\nb\n", 3, {{1, "a"}, {2, "b"}}},
        {"more lines than the tail", "1\n2\n3\n4\n5\n", 2, {{4, "4"}, {5, "5"}}},
        {"no final line end", "a\nb\nc", 2, {{2, "b"}, {3, "c"}}},
        {"only a partial line", "abc", 2, {{1, "abc"}}},
        {"empty lines count", "\n\nx\n", 5, {{1, ""}, {2, ""}, {3, "x"}}},
        {"CR LF is a line end, a lone CR is kept", "a\r\nb\rc\r\n\r\n", 5, {{1, "a"}, {2, "b\rc"}, {3, ""}}},
        {"control and invalid bytes kept", std::string("\x01\xff\xfe\0z\n", 6), 1,
         {{1, std::string("\x01\xff\xfe\0z", 5)}}},
        {"cut to the byte limit", "abcdefgh\nxy\nabcdef", 3, {{1, "abcde"}, {2, "xy"}, {3, "abcde"}}},
        {"CR past the limit", "abcde\r\nabcd\r\n", 2, {{1, "abcde"}, {2, "abcd"}}},
        {"tail of one", "a\nb\nc\n", 1, {{3, "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tailOf(c.stream, c.lines, 5), c.expected);
    }
}

// The tail worked out the plain way: split at every line feed, drop a CR before it, cut, keep the
// last lines.
Lines referenceTail(const std::string& stream, int lines, std::size_t maxBytes) {
    Lines all;
    std::size_t start = 0;
    // A line feed at the very end opens no further line: "a\n" is one line, not two.
    while (start < stream.size()) {
        const std::size_t newline = stream.find('\n', start);
        // Without a line feed, newline is npos and the huge length is clipped by substr to the
        // rest of the stream.
        std::string text = stream.substr(start, newline - start);
        // A CR goes only when a line feed follows it. This must precede the cut: with a limit of
        // 5, cutting "abcd\rx\n" first would leave the inner CR last and drop it wrongly.
        if (newline != std::string::npos && !text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        all.emplace_back(static_cast<long long>(all.size()) + 1, text.substr(0, maxBytes));
        start = newline == std::string::npos ? stream.size() : newline + 1;
    }
    const std::size_t keep = std::min(all.size(), static_cast<std::size_t>(lines));
    return Lines(all.end() - static_cast<long>(keep), all.end());
}

// A stream fed whole and in random pieces gives the plain way's tail: lines that span pieces, a
// CR and its LF in different pieces, pieces without a line end and with many.
TEST(OutputTailTest, PiecesMakeNoDifference) {
    // The seed is fixed and the values are taken by remainder, so a failing round comes back on
    // the next run.
    std::mt19937 random(20261223);
    const char alphabet[] = {'a', 'b', '\n', '\n', '\r', 'x', 'y', 'z'};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::string stream;
        const int length = static_cast<int>(random() % 400);
        for (int i = 0; i < length; ++i) {
            stream += alphabet[random() % sizeof alphabet];
        }
        const int lines = 1 + static_cast<int>(random() % 6);
        OutputTail pieces(lines, 7);
        for (std::size_t at = 0; at < stream.size();) {
            // A piece has 1 to 40 bytes and never more than is left, so the loop moves on each
            // time and ends exactly at the stream's end.
            const std::size_t piece = std::min<std::size_t>(1 + random() % 40, stream.size() - at);
            pieces.feed(stream.data() + at, piece);
            at += piece;
        }
        // The whole stream is checked first: if only the next check fails, the fault lies in
        // joining pieces.
        ASSERT_EQ(tailOf(stream, lines, 7), referenceTail(stream, lines, 7)) << stream;
        ASSERT_EQ(linesOf(pieces), referenceTail(stream, lines, 7)) << stream;
    }
}

TEST(OutputTailTest, AHugeLineCostsOnlyItsCut) {
    OutputTail tail(2, 1024);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) { // 64 MiB without a line end
        tail.feed(block.data(), block.size());
    }
    tail.feed("\nlast", 5);
    const Lines lines = linesOf(tail);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(1LL, std::string(1024, 'x')));
    EXPECT_EQ(lines[1], std::make_pair(2LL, std::string("last")));
    for (const TailLine& line : tail.lines()) {
        // The text's length would not show memory still held for bytes that were cut away; its
        // capacity does.
        EXPECT_LE(line.text.capacity(), 4096u);
    }
}

TEST(OutputTailTest, CountsLinesItDoesNotKeep) {
    OutputTail tail(3, 16);
    std::string many;
    for (int i = 1; i <= 100000; ++i) {
        many += std::to_string(i) + "\n";
    }
    tail.feed(many.data(), many.size());
    // All 100000 lines arrive in one feed and three are kept, so the numbers must also count lines
    // dropped within that call.
    EXPECT_EQ(linesOf(tail), (Lines{{99998, "99998"}, {99999, "99999"}, {100000, "100000"}}));
}

} // namespace
