/*
 * Implements text operations on plain NUL-terminated char arrays behind a C interface. No length
 * is stored, so bounds checks measure the text again with UTILString_length. The shorter variants
 * of a search or test fill in a default position and call the fuller one. New texts come from
 * copyBytes, which uses malloc, and UTILString_dispose frees them. Substring, replace and trim may
 * hand back their own argument instead, so a caller must compare pointers before disposing of
 * both.
 */
#include "propertyutil/UTILString"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes take part in hashing, comparing and searching as signed values.
int signedByte(char c) {
    // Whether plain char is signed depends on the platform; with this cast, byte 0xE9 counts as
    // -23 everywhere.
    return static_cast<signed char>(c);
}

// Control characters count as blank along with the space. The unsigned cast keeps bytes from 0x80
// up out of the range, since as negative chars they would pass the test.
bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Null means that malloc failed. A count of 0 still gives an allocated, empty text, because one
// extra byte is reserved for the terminator.
UTILString copyBytes(const char* from, size_t count) {
    char* text = static_cast<char*>(std::malloc(count + 1));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, from, count);
    text[count] = '\0';
    return text;
}

// Texts handed back "as they are" are the caller's own argument.
UTILString itself(const char* text) {
    return const_cast<char*>(text);
}

bool bytesMatch(char a, char b, bool ignoreCase) {
    if (a == b) {
        return true;
    }
    if (!ignoreCase) {
        return false;
    }
    // The casts are needed because toupper is undefined for negative values other than EOF.
    // Comparing lower case after upper case lets two letters match when either mapping joins them.
    int upperA = std::toupper(static_cast<unsigned char>(a));
    int upperB = std::toupper(static_cast<unsigned char>(b));
    return upperA == upperB || std::tolower(upperA) == std::tolower(upperB);
}

// The caller must have checked that position + soughtLength stays within text, as memcmp does not
// stop at a terminator.
bool matchesAt(const char* text, const char* sought, int32_t position, int32_t soughtLength) {
    return std::memcmp(text + position, sought, static_cast<size_t>(soughtLength)) == 0;
}

} // namespace

extern "C" {

UTILString newUTILString(const char* text) {
    return copyBytes(text, std::strlen(text));
}

UTILString newUTILStringComplete(const char* text, int32_t offset, int32_t count) {
    // The sum is taken in 64 bits: offset 2147483647 with count 1 is refused instead of wrapping
    // to a negative number that would pass.
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > UTILString_length(text)) {
        return nullptr;
    }
    return copyBytes(text + offset, static_cast<size_t>(count));
}

UTILString newUTILStringPrivate(int32_t offset, int32_t count, const char* text) {
    return newUTILStringComplete(text, offset, count);
}

void UTILString_dispose(UTILString text) {
    std::free(text);
}

int32_t UTILString_length(const char* text) {
    return static_cast<int32_t>(std::strlen(text));
}

int32_t UTILString_hashCode(const char* text) {
    // Unsigned arithmetic gives the wrapping of 32-bit signed overflow without undefined behaviour.
    uint32_t h = 0;
    int32_t n = UTILString_length(text);
    // Up to 15 bytes, the whole text is hashed. Longer texts are sampled every n / 8 bytes: for n
    // = 20 the step is 2, and positions 0, 2, up to 18 give ten samples. Long texts that differ
    // just at skipped positions therefore share a hash.
    if (n <= 15) {
        for (int32_t i = 0; i < n; ++i) {
            h = h * 37u + static_cast<uint32_t>(signedByte(text[i]));
        }
    } else {
        int32_t skip = n / 8;
        for (int32_t position = 0, remaining = n; remaining > 0;
             position += skip, remaining -= skip) {
            h = h * 39u + static_cast<uint32_t>(signedByte(text[position]));
        }
    }
    return static_cast<int32_t>(h);
}

Boolean UTILString_equals(const char* text, const char* other) {
    return other != nullptr && std::strcmp(text, other) == 0;
}

Boolean UTILString_equalsIgnoreCase(const char* text, const char* other) {
    if (other == nullptr) {
        return 0;
    }
    // The lengths are compared first because regionMatches alone would accept a longer other that
    // merely begins with text.
    int32_t length = UTILString_length(text);
    return length == UTILString_length(other) &&
           UTILString_regionMatches(text, 1, 0, other, 0, length);
}

Boolean UTILString_regionMatches(const char* text, Boolean ignoreCase, int32_t toffset,
                                 const char* other, int32_t ooffset, int32_t len) {
    // Subtracting len in 64 bits avoids overflow in offset + len. For "abc" with offset 2 and len
    // 2, 2 > 3 - 2 holds, so the result is 0.
    if (ooffset < 0 || toffset < 0 ||
        toffset > static_cast<int64_t>(UTILString_length(text)) - len ||
        ooffset > static_cast<int64_t>(UTILString_length(other)) - len) {
        return 0;
    }
    for (int32_t i = 0; i < len; ++i) {
        if (!bytesMatch(text[toffset + i], other[ooffset + i], ignoreCase != 0)) {
            return 0;
        }
    }
    return 1;
}

int32_t UTILString_compareTo(const char* text, const char* other) {
    int32_t i = 0;
    // The loop cannot run past the end of other: its terminator differs from the non-zero text[i].
    // If one text is a prefix of the other, the length difference decides, so "abc" against "ab"
    // gives 1.
    while (text[i] != '\0' && text[i] == other[i]) {
        ++i;
    }
    if (text[i] != '\0' && other[i] != '\0') {
        return signedByte(text[i]) - signedByte(other[i]);
    }
    return UTILString_length(text) - UTILString_length(other);
}

Boolean UTILString_startsWithComplete(const char* text, const char* prefix, int32_t offset) {
    int32_t prefixLength = UTILString_length(prefix);
    if (offset < 0 || offset > static_cast<int64_t>(UTILString_length(text)) - prefixLength) {
        return 0;
    }
    return matchesAt(text, prefix, offset, prefixLength);
}

Boolean UTILString_startsWithPrefix(const char* text, const char* prefix) {
    return UTILString_startsWithComplete(text, prefix, 0);
}

Boolean UTILString_endsWith(const char* text, const char* suffix) {
    // A suffix longer than text makes this offset negative, which startsWithComplete answers with
    // 0.
    return UTILString_startsWithComplete(text, suffix,
                                         UTILString_length(text) - UTILString_length(suffix));
}

int32_t UTILString_indexOfCharComplete(const char* text, int ch, int32_t start) {
    int32_t length = UTILString_length(text);
    for (int32_t i = start < 0 ? 0 : start; i < length; ++i) {
        // ch is matched against the signed value, so byte 0xE9 is found with -23 and not with 233.
        if (signedByte(text[i]) == ch) {
            return i;
        }
    }
    return -1;
}

int32_t UTILString_indexOfChar(const char* text, int ch) {
    return UTILString_indexOfCharComplete(text, ch, 0);
}

int32_t UTILString_lastIndexOfCharComplete(const char* text, int ch, int32_t start) {
    int32_t length = UTILString_length(text);
    // For an empty text this starts at -1 or below, so the loop is skipped and -1 returned.
    for (int32_t i = start >= length ? length - 1 : start; i >= 0; --i) {
        if (signedByte(text[i]) == ch) {
            return i;
        }
    }
    return -1;
}

int32_t UTILString_lastIndexOfChar(const char* text, int ch) {
    return UTILString_lastIndexOfCharComplete(text, ch, UTILString_length(text) - 1);
}

int32_t UTILString_indexOfUTILStringComplete(const char* text, const char* sought, int32_t start) {
    int32_t soughtLength = UTILString_length(sought);
    // Negative when sought is longer than text, which skips the loop. An empty sought matches at
    // the start position, provided that is not past the end of text.
    int32_t last = UTILString_length(text) - soughtLength;
    for (int32_t i = start < 0 ? 0 : start; i <= last; ++i) {
        if (matchesAt(text, sought, i, soughtLength)) {
            return i;
        }
    }
    return -1;
}

int32_t UTILString_indexOfUTILString(const char* text, const char* sought) {
    return UTILString_indexOfUTILStringComplete(text, sought, 0);
}

int32_t UTILString_lastIndexOfUTILStringComplete(const char* text, const char* sought,
                                                 int32_t start) {
    if (start < 0) {
        return -1;
    }
    int32_t soughtLength = UTILString_length(sought);
    int32_t last = UTILString_length(text) - soughtLength;
    // Clamping to the last position where sought still fits keeps matchesAt within text; if sought
    // is too long, start turns negative and nothing is searched.
    if (start > last) {
        start = last;
    }
    if (soughtLength == 0) {
        return start;
    }
    for (int32_t i = start; i >= 0; --i) {
        if (matchesAt(text, sought, i, soughtLength)) {
            return i;
        }
    }
    return -1;
}

int32_t UTILString_lastIndexOfUTILString(const char* text, const char* sought) {
    return UTILString_lastIndexOfUTILStringComplete(text, sought, UTILString_length(text));
}

UTILString UTILString_substringComplete(const char* text, int32_t begin, int32_t end) {
    // Bounds in the wrong order are exchanged, so 5 and 2 select the bytes from 2 up to, but not
    // including, 5.
    if (begin > end) {
        int32_t swapped = begin;
        begin = end;
        end = swapped;
    }
    int32_t length = UTILString_length(text);
    if (begin < 0 || end > length) {
        return nullptr;
    }
    if (begin == 0 && end == length) {
        return itself(text);
    }
    return copyBytes(text + begin, static_cast<size_t>(end - begin));
}

UTILString UTILString_substring(const char* text, int32_t begin) {
    // A begin past the end is swapped into the end position and fails the range check there,
    // giving null.
    return UTILString_substringComplete(text, begin, UTILString_length(text));
}

UTILString UTILString_replace(const char* text, char oldChar, char newChar) {
    // strchr also finds the terminator, so an oldChar of '\0' needs its own test to return the
    // argument instead of an unchanged copy.
    if (oldChar == newChar || oldChar == '\0' || std::strchr(text, oldChar) == nullptr) {
        return itself(text);
    }
    UTILString replaced = newUTILString(text);
    if (replaced == nullptr) {
        return nullptr;
    }
    for (char* c = replaced; *c != '\0'; ++c) {
        if (*c == oldChar) {
            *c = newChar;
        }
    }
    return replaced;
}

UTILString UTILString_trim(const char* text) {
    int32_t length = UTILString_length(text);
    int32_t begin = 0;
    int32_t end = length;
    // The begin < end bound stops at the end of an all-blank text, which then yields a newly
    // allocated empty text; an empty argument is returned as it is.
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    if (begin == 0 && end == length) {
        return itself(text);
    }
    return copyBytes(text + begin, static_cast<size_t>(end - begin));
}

} // extern "C"
