// Writes the reply documents by hand: they are small and of a fixed shape.
#include "Reply.h"

namespace vrk {
namespace servlet {

// Builds XML replies by appending to strings: a result table becomes a resultSet element and an
// error becomes nested exception elements, both inside the same root tags. Text content and the
// type and source attributes pass through xmlEscape, which asks xmlCharacterLength what may be
// copied and what must be replaced; element names go out as given, so they must be valid already.
// ServletError keeps a chain of causes as a flat list of levels, outermost first, which
// exceptionReply turns back into nesting.
const char* const replySource = "Servlet";

namespace {

const char* const replacementCharacter = "\xEF\xBF\xBD";
const char* const documentStart = "<reply xmlns=\"urn:tolv:reply\">";
const char* const documentEnd = "</reply>";

// Length of the well-formed UTF-8 sequence of an XML character at `at`, or 0.
std::size_t xmlCharacterLength(const std::string& text, std::size_t at) {
    // Read as unsigned, since a signed char would make bytes from 0x80 up negative and break the
    // range tests.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned long code;
    if (lead < 0x80) {
        return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // Tested before the loop reads on, so a sequence cut off by the end of the text counts as
    // malformed.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The least code point that needs each length, indexed by that length. An overlong form fails
    // here: E0 80 AF decodes to 0x2F, below 0x800.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= smallest[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    return valid ? length : 0;
}

void appendElement(std::string& out, const char* name, const std::string& text) {
    if (text.empty()) {
        out += std::string("<") + name + "/>";
    } else {
        out += std::string("<") + name + ">" + xmlEscape(text) + "</" + name + ">";
    }
}

// Each level's element encloses the next, so the recursion closes them in reverse. `levels` must
// have an entry at `index`.
void appendLevels(std::string& out, const std::vector<ReplyLevel>& levels, std::size_t index) {
    const ReplyLevel& level = levels[index];
    const char* name = index == 0 ? "XMLException" : "cause";
    out += std::string("<") + name + " type=\"" + xmlEscape(level.type) + "\" source=\"" +
           xmlEscape(replySource) + "\" isRecoverable=\"" + (level.recoverable ? "true" : "false") +
           "\">";
    appendElement(out, "message", level.message);
    if (index + 1 < levels.size())
        appendLevels(out, levels, index + 1);
    out += std::string("</") + name + ">";
}

} // namespace

// The base class is initialised first, so it copies the message before levels_ moves from it.
ServletError::ServletError(std::string type, std::string message, bool recoverable)
    : std::runtime_error(message), levels_{{std::move(type), std::move(message), recoverable}} {}

ServletError::ServletError(std::string type, std::string message, const ServletError& cause)
    : std::runtime_error(message), levels_{{std::move(type), std::move(message), false}} {
    levels_.insert(levels_.end(), cause.levels_.begin(), cause.levels_.end());
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const std::size_t length = xmlCharacterLength(text, at);
        if (length == 0) {
            // Resumes at the very next byte, so a text ending in the cut-off sequence E2 82 yields
            // two replacement characters.
            out += replacementCharacter;
            ++at;
            continue;
        }
        // The first byte is enough to switch on: the bytes of a longer sequence are 0x80 or more
        // and match no case.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // Written as references because a parser turns literal tabs and line ends in attributes
        // into spaces, and a literal carriage return into a line feed.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string resultSetReply(const ResultTable& table) {
    std::string out = documentStart;
    out += "<resultSet><rowMetaData>";
    for (const auto& column : table.columns)
        appendElement(out, "column", column);
    out += "</rowMetaData>";
    for (const auto& row : table.rows) {
        out += "<row>";
        // A NULL cell and an empty string both come out as an empty cell element.
        for (const auto& cell : row)
            appendElement(out, "cell", cell.value_or(""));
        out += "</row>";
    }
    out += "</resultSet>";
    out += documentEnd;
    return out;
}

std::string exceptionReply(const ServletError& error) {
    std::string out = documentStart;
    appendLevels(out, error.levels(), 0);
    out += documentEnd;
    return out;
}

std::string singleValueReply(const std::string& column, const std::string& value) {
    return resultSetReply({{column}, {{value}}});
}

} // namespace servlet
} // namespace vrk
