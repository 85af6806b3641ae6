#include "ReportText.h"

#include <utility>

namespace {

/// TolvException's separators between the levels of a chain, and the forms the API's log records
/// give them. A servlet's message holds neither (the API escapes its line breaks and backslashes
/// as \xHH when it takes it in).
const char* const kSeparators[] = {"\n   Caused by:\n   ", "   \nCaused by:\n   ",
                                   "\\n   Caused by:\\n   ", "   \\nCaused by:\\n   "};

constexpr std::size_t kMaxLevels = 16;

/// The position of the next separator at or after `from` (npos when none) and its length.
std::pair<std::size_t, std::size_t> nextSeparator(const std::string& text, std::size_t from) {
    std::pair<std::size_t, std::size_t> next{std::string::npos, 0};
    for (const char* separator : kSeparators) {
        const std::size_t at = text.find(separator, from);
        if (at < next.first) {
            next = {at, std::char_traits<char>::length(separator)};
        }
    }
    return next;
}

} // namespace

std::string reportText(const std::string& text) {
    constexpr std::size_t kMaxBytes = 512;
    static const char* const hex = "0123456789abcdef";
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (line.size() >= kMaxBytes) {
            line += "...";
            break;
        }
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 15];
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::string reportChain(const std::string& what) {
    std::string report;
    std::size_t from = 0;
    for (std::size_t level = 0;; ++level) {
        const auto [at, length] = nextSeparator(what, from);
        if (level == kMaxLevels) {
            std::size_t more = 1;
            for (auto next = nextSeparator(what, from); next.first != std::string::npos;
                 next = nextSeparator(what, next.first + next.second)) {
                ++more;
            }
            return report + "... " + std::to_string(more) + " more levels";
        }
        report += reportText(what.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) {
            return report;
        }
        report += "\n   Caused by:\n   ";
        from = at + length;
    }
}
