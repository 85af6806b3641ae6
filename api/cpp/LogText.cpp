/*
 * Makes text fit for a log or terminal by escaping control characters and limiting its length, and
 * hides the password in a URL. printable(), inert() and chain() all rest on escaped(), which
 * handles one byte at a time through appendPrintable(); url() masks the password first and then
 * escapes.
 */
#include "info/LogText"

#include <algorithm>
#include <utility>

namespace vrk {
namespace info {

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0x0F];
}

/// True for the second byte of a UTF-8 encoded C1 control (0xC2 0x80 to 0xC2 0x9F).
bool isC1Tail(const std::string& text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    return i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2 && byte >= 0x80 && byte <= 0x9F;
}

bool startsC1(const std::string& text, std::size_t i) {
    return i + 1 < text.size() && isC1Tail(text, i + 1);
}

/// Appends the escaped form of text[i]; `inert` writes line breaks and backslashes as \xHH too.
void appendPrintable(std::string& out, const std::string& text, std::size_t i, bool inert) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // printable() leaves a backslash as it is, so inert text can pass through it later with its
    // escapes unchanged: a line feed becomes \x0a here and stays \x0a there.
    if (inert && (byte == '\n' || byte == '\r' || byte == '\\')) {
        appendHexEscape(out, byte);
    } else if (byte == '\n') {
        out += "\\n";
    } else if (byte == '\r') {
        out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F || startsC1(text, i) || isC1Tail(text, i)) {
        // Both bytes of an encoded C1 control are escaped, so 0xC2 0x85 gives \xc2\x85, while
        // other characters such as 0xC2 0xA9 are kept.
        appendHexEscape(out, byte);
    } else {
        out += static_cast<char>(byte);
    }
}

/// The separators TolvException puts between the levels of a chain.
const char* const chainSeparators[] = {"\n   Caused by:\n   ", "   \nCaused by:\n   "};

/// The escaped text, cut after maxBytes.
std::string escaped(const std::string& text, bool inert) {
    std::string out;
    out.reserve(std::min(text.size(), LogText::maxBytes));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t before = out.size();
        appendPrintable(out, text, i, inert);
        if (out.size() > LogText::maxBytes) {
            // Drops the whole escape that crossed the limit, so none is left half written. The
            // note comes on top of maxBytes and gives the size of the unescaped text.
            out.resize(before);
            out += " [cut, " + std::to_string(text.size()) + " bytes in all]";
            break;
        }
    }
    return out;
}

/// The next separator of a chain at or after `from`: its position (npos when none) and length.
std::pair<std::size_t, std::size_t> nextSeparator(const std::string& text, std::size_t from) {
    std::pair<std::size_t, std::size_t> next{std::string::npos, 0};
    for (const char* separator : chainSeparators) {
        const std::size_t at = text.find(separator, from);
        if (at < next.first) next = {at, std::char_traits<char>::length(separator)};
    }
    return next;
}

} // namespace

std::string LogText::withoutPassword(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    if (authorityEnd == authorityStart) return url;
    const auto at = url.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    const auto colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string LogText::printable(const std::string& text) { return escaped(text, false); }

std::string LogText::inert(const std::string& text) { return escaped(text, true); }

std::string LogText::chain(const std::string& what) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto [at, length] = nextSeparator(what, from);
        // Only the separators are copied raw; each level between them is escaped and cut on its
        // own.
        out += printable(what.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        out.append(what, at, length);
        from = at + length;
    }
}

// Masking comes first because cutting could remove the '@' that withoutPassword() looks for and
// leave the password readable.
std::string LogText::url(const std::string& url) { return printable(withoutPassword(url)); }

} // namespace info
} // namespace vrk
