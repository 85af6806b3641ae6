#include "info/LogText"

#include <algorithm>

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

/// Appends the escaped form of text[i].
void appendPrintable(std::string& out, const std::string& text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
        out += "\\n";
    } else if (byte == '\r') {
        out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F || startsC1(text, i) || isC1Tail(text, i)) {
        appendHexEscape(out, byte);
    } else {
        out += static_cast<char>(byte);
    }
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

std::string LogText::printable(const std::string& text) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t before = out.size();
        appendPrintable(out, text, i);
        if (out.size() > maxBytes) {
            out.resize(before);
            out += " [cut, " + std::to_string(text.size()) + " bytes in all]";
            break;
        }
    }
    return out;
}

std::string LogText::url(const std::string& url) { return printable(withoutPassword(url)); }

} // namespace info
} // namespace vrk
