/*
 * Checks the C-style string functions on plain char texts: hashing, construction, comparison,
 * searching and cutting. Most tests are tables whose rows carry a name for the failure message and
 * the expected result. Functions that may return either their argument or a new text go through
 * cut, which records which of the two came back and disposes only a new one. The expected outcomes
 * null, same and fresh describe these cases. Bytes count as signed throughout, so 0xE9 is -23 in
 * hashes, comparisons and character searches.
 */
#include <propertyutil/UTILString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The result of a function that returns its argument itself or a new text.
struct Cut {
    bool isNull;
    bool itself;
    std::string text;
};

// Takes over the result, so the caller must not use it afterwards. The text is copied into the
// outcome before the dispose, and a null result is recorded with empty text because a std::string
// cannot be built from null.
Cut cut(const char* argument, UTILString result) {
    Cut outcome{result == nullptr, result == argument, result ? result : ""};
    // The argument still belongs to the caller and is often a literal, so it must not be disposed
    // here.
    if (result != nullptr && result != argument) {
        UTILString_dispose(result);
    }
    return outcome;
}

// A refused request. itself stays false, as the arguments used here are not null.
const Cut null{true, false, ""};
// Nothing had to change, so the function must hand back the very pointer it was given.
Cut same(std::string text) {
    return Cut{false, true, std::move(text)};
}
// A new allocation that the caller has to dispose.
Cut fresh(std::string text) {
    return Cut{false, false, std::move(text)};
}

// Three separate checks, so a failure tells a wrong text from a wrong pointer.
void expectCut(const Cut& expected, const Cut& actual) {
    EXPECT_EQ(expected.isNull, actual.isNull);
    EXPECT_EQ(expected.itself, actual.itself);
    EXPECT_EQ(expected.text, actual.text);
}

// Up to 15 bytes the hash is hash * 37 + byte for each byte: for "abc", (97 * 37 + 98) * 37 + 99 =
// 136518. The longer texts here are sampled with factor 39. The result wraps at 32 bits, hence the
// negative values.
TEST(UTILStringTest, HashCodeFollowsTheSamplingRule) {
    struct Case {
        std::string text;
        int32_t hash;
    };
    // With 17 bytes position 16 is sampled too, so the 16-byte hash is carried one step further:
    // -1022892329 * 39 + 88 wraps to -1238095079.
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 136518},
        {"schemaLocation", -722222182},
        {"abcdefghijklmno", -246183400},   // 15 bytes: all of them, factor 37
        {"0123456789abcdef", -1022892329}, // 16 bytes: 0, 2, ..., 14, factor 39
        {"0123456789abcdefX", -1238095079},
        {"producerServletLocation", 400127693},
        {"\xE9", -23}, // bytes are signed
        {"a\xE9", 97 * 37 - 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hash, UTILString_hashCode(c.text.c_str()));
    }
    EXPECT_EQ(UTILString_hashCode("0123456789abcdef"), UTILString_hashCode("0X2X4X6X8XaXcXeX"))
        << "bytes between the sampled positions take no part";
    // At 15 bytes nothing is skipped, so a change in the second byte must show.
    EXPECT_NE(UTILString_hashCode("abcdefghijklmno"), UTILString_hashCode("aXcdefghijklmno"));
}

// An offset equal to the length is allowed with count 0 and gives an empty text, but one more
// byte, or a negative offset or count, gives null.
TEST(UTILStringTest, ConstructorsCopyOrRefuse) {
    struct Case {
        const char* name;
        UTILString made;
        Cut expected;
    };
    const char* ab = "ab";
    // The texts are made while the table is built, and each is handed to cut once, which disposes
    // it.
    const std::vector<Case> cases = {
        {"copy", newUTILString("abc"), fresh("abc")},
        {"middle", newUTILStringComplete("abcd", 1, 2), fresh("bc")},
        {"empty at end", newUTILStringComplete(ab, 2, 0), fresh("")},
        {"past the end", newUTILStringComplete(ab, 2, 1), null},
        {"negative offset", newUTILStringComplete(ab, -1, 1), null},
        {"negative count", newUTILStringComplete(ab, 0, -1), null},
        {"other order", newUTILStringPrivate(0, 1, ab), fresh("a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows such as "empty at end" are built from ab itself, so a result that merely pointed to
        // ab would be reported as itself.
        expectCut(c.expected, cut(ab, c.made));
    }
}

// The first differing bytes decide by their difference; if one text is the start of the other, the
// lengths do: 5 - 3 = 2 for "abcde" against "abc". A null second text is unequal and does no harm
// to the equality functions.
TEST(UTILStringTest, Comparisons) {
    EXPECT_EQ(1, UTILString_equals("abc", "abc"));
    EXPECT_EQ(0, UTILString_equals("abc", "abd"));
    EXPECT_EQ(0, UTILString_equals("abc", "ab"));
    EXPECT_EQ(0, UTILString_equals("abc", nullptr));
    EXPECT_EQ(1, UTILString_equalsIgnoreCase("HeLLo", "hello"));
    EXPECT_EQ(0, UTILString_equalsIgnoreCase("hello", "hell"));
    EXPECT_EQ(0, UTILString_equalsIgnoreCase("hello", nullptr));

    EXPECT_EQ(0, UTILString_compareTo("abc", "abc"));
    EXPECT_EQ(-1, UTILString_compareTo("ab", "abc"));
    EXPECT_EQ(2, UTILString_compareTo("abcde", "abc"));
    EXPECT_EQ(1, UTILString_compareTo("b", "a"));
    // The difference is -23 - 98 = -121; with unsigned bytes it would be positive.
    EXPECT_EQ(-23 - 'b', UTILString_compareTo("a\xE9", "ab")) << "0xE9 counts as -23";
}

TEST(UTILStringTest, RegionMatches) {
    struct Case {
        const char* name;
        int ignoreCase;
        int32_t toffset;
        const char* other;
        int32_t ooffset;
        int32_t len;
        int expected;
    };
    const char* text = "Hello World";
    // A region has to fit in both texts: 7 + 5 = 12 exceeds the 11 bytes of the text, so that row
    // fails. A negative offset fails even with length 0, whereas a zero or negative length at
    // valid offsets matches without comparing anything.
    const std::vector<Case> cases = {
        {"exact", 0, 6, "World", 0, 5, 1},          {"case differs", 0, 6, "world", 0, 5, 0},
        {"case ignored", 1, 6, "wORLD", 0, 5, 1},   {"other offset", 0, 0, "xxHello", 2, 5, 1},
        {"runs past text", 0, 7, "World", 0, 5, 0}, {"runs past other", 0, 6, "Wor", 0, 5, 0},
        {"negative toffset", 0, -1, "H", 0, 0, 0},  {"negative ooffset", 0, 0, "H", -1, 0, 0},
        {"zero length", 0, 11, "", 0, 0, 1},        {"negative length", 0, 3, "", 0, -4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, UTILString_regionMatches(text, c.ignoreCase, c.toffset, c.other,
                                                       c.ooffset, c.len));
    }
}

// A prefix test at an offset fails if the offset is negative or the prefix would run past the end,
// as with 5 + 2 > 6. An empty suffix matches.
TEST(UTILStringTest, PrefixAndSuffix) {
    EXPECT_EQ(1, UTILString_startsWithPrefix("abcdef", "abc"));
    EXPECT_EQ(0, UTILString_startsWithPrefix("ab", "abc"));
    EXPECT_EQ(1, UTILString_startsWithComplete("abcdef", "cd", 2));
    EXPECT_EQ(0, UTILString_startsWithComplete("abcdef", "cd", -1));
    EXPECT_EQ(0, UTILString_startsWithComplete("abcdef", "ef", 5));
    EXPECT_EQ(1, UTILString_endsWith("abcdef", "def"));
    EXPECT_EQ(1, UTILString_endsWith("abc", ""));
    EXPECT_EQ(0, UTILString_endsWith("bc", "abc"));
}

TEST(UTILStringTest, Searches) {
    struct Case {
        const char* name;
        int32_t found;
        int32_t expected;
    };
    const char* t = "abcabc";
    // A negative start counts as 0 when searching forwards but finds nothing when searching
    // backwards. Backward searches limit where a match begins, so "bc" from 3 skips the one at 4
    // and gives 1. An empty text is found at the end, position 6, but not beyond it.
    const std::vector<Case> cases = {
        {"char", UTILString_indexOfChar(t, 'c'), 2},
        {"char from 3", UTILString_indexOfCharComplete(t, 'c', 3), 5},
        {"char from negative", UTILString_indexOfCharComplete(t, 'a', -7), 0},
        {"char absent", UTILString_indexOfChar(t, 'z'), -1},
        {"char past end", UTILString_indexOfCharComplete(t, 'a', 9), -1},
        {"signed char", UTILString_indexOfChar("x\xE9", -23), 1},
        {"unsigned value", UTILString_indexOfChar("x\xE9", 0xE9), -1},
        {"last char", UTILString_lastIndexOfChar(t, 'a'), 3},
        {"last char from 2", UTILString_lastIndexOfCharComplete(t, 'a', 2), 0},
        {"last char far beyond", UTILString_lastIndexOfCharComplete(t, 'c', 1000), 5},
        {"last char negative", UTILString_lastIndexOfCharComplete(t, 'a', -1), -1},
        {"text", UTILString_indexOfUTILString(t, "bc"), 1},
        {"text from 2", UTILString_indexOfUTILStringComplete(t, "bc", 2), 4},
        {"text from -5", UTILString_indexOfUTILStringComplete(t, "bc", -5), 1},
        {"text absent", UTILString_indexOfUTILString(t, "cb"), -1},
        {"text longer", UTILString_indexOfUTILString("ab", "abc"), -1},
        {"empty text", UTILString_indexOfUTILStringComplete(t, "", 6), 6},
        {"empty text past end", UTILString_indexOfUTILStringComplete(t, "", 7), -1},
        {"last text", UTILString_lastIndexOfUTILString(t, "bc"), 4},
        {"last text from 3", UTILString_lastIndexOfUTILStringComplete(t, "bc", 3), 1},
        {"last text negative", UTILString_lastIndexOfUTILStringComplete(t, "bc", -1), -1},
        {"last empty text", UTILString_lastIndexOfUTILString("abc", ""), 3},
        {"last text longer", UTILString_lastIndexOfUTILString("ab", "abc"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.found);
    }
}

TEST(UTILStringTest, CuttingReturnsTheArgumentOrANewText) {
    struct Case {
        const char* name;
        const char* argument;
        // A plain function pointer: lambdas without captures convert to it, and UTILString_trim
        // fits as it is.
        UTILString (*operation)(const char*);
        Cut expected;
    };
    // Reversed substring bounds are swapped, and bounds outside the text give null. Replacing
    // returns the argument if no byte would change. Trimming removes control bytes as well as
    // blanks, but only at the ends, and must not take bytes from 0x80 up for blanks although they
    // are negative as signed chars.
    const std::vector<Case> cases = {
        {"substring 1..3", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, 1, 3); }, fresh("bc")},
        {"substring 3..1", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, 3, 1); }, fresh("bc")},
        {"substring whole", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, 0, 4); }, same("abcd")},
        {"substring empty", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, 2, 2); }, fresh("")},
        {"substring negative", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, -1, 2); }, null},
        {"substring past end", "abcd",
         [](const char* t) { return UTILString_substringComplete(t, 1, 5); }, null},
        {"substring from 2", "abcd", [](const char* t) { return UTILString_substring(t, 2); },
         fresh("cd")},
        {"substring from 0", "abcd", [](const char* t) { return UTILString_substring(t, 0); },
         same("abcd")},
        {"replace", "banana", [](const char* t) { return UTILString_replace(t, 'a', 'o'); },
         fresh("bonono")},
        {"replace equal", "banana", [](const char* t) { return UTILString_replace(t, 'a', 'a'); },
         same("banana")},
        {"replace absent", "banana", [](const char* t) { return UTILString_replace(t, 'z', 'o'); },
         same("banana")},
        {"replace NUL", "banana", [](const char* t) { return UTILString_replace(t, '\0', 'o'); },
         same("banana")},
        {"trim", " \t\r\nab c\x01 ", UTILString_trim, fresh("ab c")},
        {"trim none", "ab", UTILString_trim, same("ab")},
        {"trim all blank", " \t ", UTILString_trim, fresh("")},
        {"trim empty", "", UTILString_trim, same("")},
        {"trim keeps 8-bit bytes", "\xC3\xA9t\xC3\xA9 ", UTILString_trim,
         fresh("\xC3\xA9t\xC3\xA9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same pointer goes to the operation and to cut; two equal literals would not be a
        // sound test of identity.
        expectCut(c.expected, cut(c.argument, c.operation(c.argument)));
    }
}

} // namespace
