// The functions of a client query whose cost grows with the product of their
// arguments' lengths, written so that they take at most that many steps and
// look at the deadline while they work. A pattern is cut into tokens first;
// matching then keeps only the last "%" (or "*") to fall back to, which needs
// no recursion and no more than (text × pattern) steps.
#include "sqlite/SqliteFunctions.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {
namespace {

// Steps between two looks at the deadline.
constexpr unsigned long stepsPerCheck = 1 << 16;

class StepCounter {
public:
    // Counts `steps` more; true once the deadline has passed.
    bool expired(unsigned long steps = 1) {
        count_ += steps;
        if (count_ < stepsPerCheck)
            return false;
        count_ = 0;
        return queryExpired();
    }

private:
    unsigned long count_ = 0;
};

struct Text {
    const unsigned char* data;
    std::size_t size;
};

bool isNull(sqlite3_value* value) {
    return sqlite3_value_type(value) == SQLITE_NULL;
}

Text textOf(sqlite3_value* value) {
    const unsigned char* data = sqlite3_value_text(value);
    return {data ? data : reinterpret_cast<const unsigned char*>(""),
            static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

Text blobOf(sqlite3_value* value) {
    const void* data = sqlite3_value_blob(value);
    return {data ? static_cast<const unsigned char*>(data)
                 : reinterpret_cast<const unsigned char*>(""),
            static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// The character at `at`, decoded from UTF-8 as SQLite reads it (a stray byte
// stands for itself); moves `at` past it.
char32_t nextCharacter(const Text& text, std::size_t& at) {
    char32_t c = text.data[at++];
    if (c < 0xC0)
        return c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    c &= 0x3F >> more;
    while (more-- > 0 && at < text.size && (text.data[at] & 0xC0) == 0x80)
        c = (c << 6) | (text.data[at++] & 0x3F);
    return c;
}

std::u32string characters(const Text& text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size;)
        out += nextCharacter(text, at);
    return out;
}

char32_t foldAscii(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

struct Token {
    enum Kind { AnySequence, AnyOne, Literal, Set } kind;
    char32_t literal = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges; // of a set
    bool negated = false;                              // of a set

    bool matches(char32_t c, bool foldCase) const {
        switch (kind) {
        case AnyOne:
            return true;
        case Literal:
            return foldCase ? foldAscii(c) == foldAscii(literal) : c == literal;
        case Set: {
            const bool inSet = std::any_of(ranges.begin(), ranges.end(), [c](const auto& range) {
                return c >= range.first && c <= range.second;
            });
            return inSet != negated;
        }
        case AnySequence:
            break;
        }
        return false;
    }
};

// A GLOB set "[...]" from just past its "[": "^" negates, a "]" first is a
// member, "a-z" is a range. False when it is not closed.
bool readSet(const std::u32string& pattern, std::size_t& at, Token& token) {
    token.kind = Token::Set;
    if (at < pattern.size() && pattern[at] == '^') {
        token.negated = true;
        ++at;
    }
    bool first = true;
    while (at < pattern.size() && (first || pattern[at] != ']')) {
        const char32_t low = pattern[at++];
        char32_t high = low;
        if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
            high = pattern[at + 1];
            at += 2;
        }
        token.ranges.emplace_back(low, high);
        first = false;
    }
    if (at >= pattern.size())
        return false;
    ++at; // the closing "]"
    return true;
}

struct Pattern {
    std::vector<Token> tokens;
    bool valid = true; // false: a pattern that matches nothing
};

Pattern likePattern(const std::u32string& pattern, bool hasEscape, char32_t escape) {
    Pattern out;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char32_t c = pattern[at];
        Token token;
        if (hasEscape && c == escape) {
            if (++at == pattern.size()) {
                out.valid = false;
                break;
            }
            token.kind = Token::Literal;
            token.literal = pattern[at];
        } else if (c == '%') {
            token.kind = Token::AnySequence;
        } else if (c == '_') {
            token.kind = Token::AnyOne;
        } else {
            token.kind = Token::Literal;
            token.literal = c;
        }
        out.tokens.push_back(std::move(token));
    }
    return out;
}

Pattern globPattern(const std::u32string& pattern) {
    Pattern out;
    for (std::size_t at = 0; at < pattern.size();) {
        const char32_t c = pattern[at++];
        Token token;
        if (c == '*') {
            token.kind = Token::AnySequence;
        } else if (c == '?') {
            token.kind = Token::AnyOne;
        } else if (c == '[') {
            if (!readSet(pattern, at, token)) {
                out.valid = false;
                break;
            }
        } else {
            token.kind = Token::Literal;
            token.literal = c;
        }
        out.tokens.push_back(std::move(token));
    }
    return out;
}

enum class Match { Yes, No, Expired };

// Matches with one fall-back point: the last "%" seen and the text position
// it was tried at. Any earlier "%" could only absorb less, which the later one
// covers, so no further backtracking is needed.
Match matchPattern(const Pattern& pattern, const std::u32string& text, bool foldCase) {
    if (!pattern.valid)
        return Match::No;
    const std::vector<Token>& tokens = pattern.tokens;
    StepCounter steps;
    std::size_t t = 0, p = 0;
    std::size_t starToken = tokens.size(), starText = 0;
    while (t < text.size()) {
        if (steps.expired())
            return Match::Expired;
        if (p < tokens.size() && tokens[p].kind == Token::AnySequence) {
            starToken = p++;
            starText = t;
        } else if (p < tokens.size() && tokens[p].matches(text[t], foldCase)) {
            ++p;
            ++t;
        } else if (starToken < tokens.size()) {
            p = starToken + 1;
            t = ++starText;
        } else {
            return Match::No;
        }
    }
    while (p < tokens.size() && tokens[p].kind == Token::AnySequence)
        ++p;
    return p == tokens.size() ? Match::Yes : Match::No;
}

void resultMatch(sqlite3_context* context, Match match) {
    if (match == Match::Expired)
        sqlite3_result_error(context, queryExpiredMessage, -1);
    else
        sqlite3_result_int(context, match == Match::Yes);
}

bool patternTooLong(sqlite3_context* context, sqlite3_value* pattern) {
    const int limit = sqlite3_limit(sqlite3_context_db_handle(context),
                                    SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (sqlite3_value_bytes(pattern) <= limit)
        return false;
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return true;
}

// like(pattern, text [, escape])
void likeFunction(sqlite3_context* context, int count, sqlite3_value** values) {
    if (patternTooLong(context, values[0]))
        return;
    bool hasEscape = false;
    char32_t escape = 0;
    if (count == 3) {
        if (isNull(values[2]))
            return;
        const std::u32string escapeText = characters(textOf(values[2]));
        if (escapeText.size() != 1) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        hasEscape = true;
        escape = escapeText[0];
    }
    if (isNull(values[0]) || isNull(values[1]))
        return;
    const Pattern pattern = likePattern(characters(textOf(values[0])), hasEscape, escape);
    resultMatch(context, matchPattern(pattern, characters(textOf(values[1])), true));
}

// glob(pattern, text)
void globFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (patternTooLong(context, values[0]) || isNull(values[0]) || isNull(values[1]))
        return;
    const Pattern pattern = globPattern(characters(textOf(values[0])));
    resultMatch(context, matchPattern(pattern, characters(textOf(values[1])), false));
}

// The first place of `needle` in `haystack`, or haystack.size when none.
// Returns false when the deadline passed first.
bool find(const Text& haystack, const Text& needle, std::size_t from, std::size_t& at) {
    StepCounter steps;
    for (at = from; at + needle.size <= haystack.size; ++at) {
        if (std::equal(needle.data, needle.data + needle.size, haystack.data + at))
            return true;
        if (steps.expired(needle.size + 1))
            return false;
    }
    at = haystack.size;
    return true;
}

// instr(haystack, needle): the 1-based place of the first match, in bytes for
// two blobs and in characters otherwise; 0 when there is none.
void instrFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (isNull(values[0]) || isNull(values[1]))
        return;
    const bool bytes =
        sqlite3_value_type(values[0]) == SQLITE_BLOB && sqlite3_value_type(values[1]) == SQLITE_BLOB;
    const Text haystack = bytes ? blobOf(values[0]) : textOf(values[0]);
    const Text needle = bytes ? blobOf(values[1]) : textOf(values[1]);
    std::size_t at = 0;
    if (!find(haystack, needle, 0, at)) {
        sqlite3_result_error(context, queryExpiredMessage, -1);
        return;
    }
    if (at == haystack.size && needle.size > 0) {
        sqlite3_result_int(context, 0);
        return;
    }
    const auto place = bytes ? at : std::count_if(haystack.data, haystack.data + at,
                                                  [](unsigned char c) { return (c & 0xC0) != 0x80; });
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(place) + 1);
}

// replace(text, from, to)
void replaceFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (isNull(values[0]) || isNull(values[1]) || isNull(values[2]))
        return;
    const Text text = textOf(values[0]);
    const Text from = textOf(values[1]);
    const Text to = textOf(values[2]);
    if (from.size == 0) {
        sqlite3_result_value(context, values[0]);
        return;
    }
    const auto limit = static_cast<std::size_t>(
        sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    std::string out;
    for (std::size_t start = 0, at = 0; start <= text.size; start = at + from.size) {
        if (!find(text, from, start, at)) {
            sqlite3_result_error(context, queryExpiredMessage, -1);
            return;
        }
        out.append(reinterpret_cast<const char*>(text.data) + start, at - start);
        if (at < text.size)
            out.append(reinterpret_cast<const char*>(to.data), to.size);
        if (out.size() > limit) {
            sqlite3_result_error_toobig(context);
            return;
        }
    }
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

enum TrimSide { trimLeft = 1, trimRight = 2 };

// trim(text, characters), ltrim and rtrim: user data says which side.
void trimFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (isNull(values[0]) || isNull(values[1]))
        return;
    const int sides = static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(context)));
    std::u32string set = characters(textOf(values[1]));
    std::sort(set.begin(), set.end());
    const auto inSet = [&set](char32_t c) { return std::binary_search(set.begin(), set.end(), c); };
    const Text text = textOf(values[0]);
    // Byte offsets of each character's start, and the end.
    std::vector<std::size_t> starts;
    std::u32string chars;
    for (std::size_t at = 0; at < text.size;) {
        starts.push_back(at);
        chars += nextCharacter(text, at);
    }
    starts.push_back(text.size);
    std::size_t first = 0, last = chars.size();
    if (sides & trimLeft) {
        while (first < last && inSet(chars[first]))
            ++first;
    }
    if (sides & trimRight) {
        while (last > first && inSet(chars[last - 1]))
            --last;
    }
    sqlite3_result_text64(context, reinterpret_cast<const char*>(text.data) + starts[first],
                          starts[last] - starts[first], SQLITE_TRANSIENT, SQLITE_UTF8);
}

char asciiLower(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// A lower-cased needle and its failure table (Knuth-Morris-Pratt), kept with
// the statement for as long as its argument stays the same.
struct Needle {
    std::string text;
    std::vector<std::size_t> fallback; // longest proper border of text[0..i]
};

Needle* needleOf(sqlite3_context* context, sqlite3_value* value) {
    if (auto* kept = static_cast<Needle*>(sqlite3_get_auxdata(context, 1)))
        return kept;
    auto made = std::make_unique<Needle>();
    const Text text = textOf(value);
    for (std::size_t i = 0; i < text.size; ++i)
        made->text += asciiLower(text.data[i]);
    made->fallback.assign(made->text.size(), 0);
    for (std::size_t i = 1, k = 0; i < made->text.size(); ++i) {
        while (k > 0 && made->text[i] != made->text[k])
            k = made->fallback[k - 1];
        if (made->text[i] == made->text[k])
            ++k;
        made->fallback[i] = k;
    }
    Needle* needle = made.release();
    sqlite3_set_auxdata(context, 1, needle, [](void* data) { delete static_cast<Needle*>(data); });
    // SQLite may drop it at once (out of memory): look it up again.
    return static_cast<Needle*>(sqlite3_get_auxdata(context, 1));
}

// tolv_contains(text, needle)
void containsFunction(sqlite3_context* context, int, sqlite3_value** values) {
    if (isNull(values[0]) || isNull(values[1]))
        return;
    const Needle* needle = needleOf(context, values[1]);
    if (needle == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const Text text = textOf(values[0]);
    const std::string& n = needle->text;
    bool found = n.empty();
    for (std::size_t i = 0, k = 0; !found && i < text.size; ++i) {
        const char c = asciiLower(text.data[i]);
        while (k > 0 && c != n[k])
            k = needle->fallback[k - 1];
        if (c == n[k])
            ++k;
        found = k == n.size();
    }
    sqlite3_result_int(context, found ? 1 : 0);
}

using Function = void (*)(sqlite3_context*, int, sqlite3_value**);

void install(sqlite3* db, const char* name, int arguments, Function function,
             std::intptr_t data = 0) {
    sqlite3_create_function_v2(db, name, arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               reinterpret_cast<void*>(data), function, nullptr, nullptr, nullptr);
}

} // namespace

void installBoundedFunctions(sqlite3* db) {
    install(db, "like", 2, likeFunction);
    install(db, "like", 3, likeFunction);
    install(db, "glob", 2, globFunction);
    install(db, "instr", 2, instrFunction);
    install(db, "replace", 3, replaceFunction);
    install(db, "trim", 2, trimFunction, trimLeft | trimRight);
    install(db, "ltrim", 2, trimFunction, trimLeft);
    install(db, "rtrim", 2, trimFunction, trimRight);
}

void installContainsFunction(sqlite3* db) {
    install(db, containsFunctionName, 2, containsFunction);
}

} // namespace servlet
} // namespace vrk
