// Writes the reply documents by hand: they are small and of a fixed shape.
#include "reply/Reply.h"

#include <algorithm>

namespace vrk {
namespace servlet {

const char* const replySource = "Servlet";

namespace {

const char* const replacementCharacter = "\xEF\xBF\xBD";
const char* const documentStart = "<reply xmlns=\"urn:tolv:reply\">";
const char* const documentEnd = "</reply>";

// Length of the well-formed UTF-8 sequence of an XML character at `at`, or 0.
std::size_t xmlCharacterLength(const char* text, std::size_t size, std::size_t at) {
    // char may be signed, so without this conversion a byte of 0x80 or more could be negative and
    // pass for ASCII below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned long code;
    // The ranges leave out lead bytes that cannot start a valid sequence: 0x80 to 0xBF are
    // continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would
    // exceed U+10FFFF.
    if (lead < 0x80) {
        return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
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
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > size)
        return 0;
    // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 2 * 64 + 2 = 130, then
    // 130 * 64 + 44 = 8364, which is U+20AC.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: the smallest code that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong. Surrogates, U+FFFE and U+FFFF are not XML
    // characters either.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= smallest[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    return valid ? length : 0;
}

// What an escaped text holds in place of the character `c` (of `length`
// bytes, 0 when XML cannot carry it), or null when it holds the character.
const char* substitute(char c, std::size_t length) {
    // Tested before the switch, since a refused control character would otherwise reach the
    // default case and be copied raw.
    if (length == 0)
        return replacementCharacter;
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    // These three are written as references because an XML parser turns a raw tab or line feed in
    // an attribute into a blank, and a raw carriage return into a line feed.
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

// Calls visit(at, length, substitute) for each character of the text, in order.
template <class Visit>
void forEachCharacter(const char* text, std::size_t size, Visit visit) {
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = xmlCharacterLength(text, size, at);
        // A refused byte advances the walk by one only, so a valid character right behind a broken
        // lead byte is still found.
        const std::size_t step = length == 0 ? 1 : length;
        visit(at, step, substitute(text[at], length));
        at += step;
    }
}

void appendEscaped(std::string& out, const char* text, std::size_t size) {
    forEachCharacter(text, size, [&](std::size_t at, std::size_t length, const char* substitute) {
        if (substitute)
            out += substitute;
        else
            out.append(text + at, length);
    });
}

std::size_t escapedLength(const char* text, std::size_t size) {
    std::size_t length = 0;
    // Uses the same walk as appendEscaped(), so that the size charged for a text equals the size
    // written.
    forEachCharacter(text, size, [&](std::size_t, std::size_t bytes, const char* substitute) {
        length += substitute ? std::char_traits<char>::length(substitute) : bytes;
    });
    return length;
}


const char* const resultSetStart = "<resultSet><rowMetaData>";
const char* const metaDataEnd = "</rowMetaData>";
const char* const resultSetEnd = "</resultSet>";

std::size_t length(const char* text) {
    return std::char_traits<char>::length(text);
}

// The size of <name>TEXT</name>, or of <name/> for an empty text.
std::size_t elementLength(const char* name, const char* text, std::size_t size) {
    // Must agree with appendElement(). For "a&b" in a cell it gives 2 * 4 + 5 + 7 = 20, the length
    // of the whole element with the ampersand escaped to five characters.
    return size == 0 ? length(name) + 3 : 2 * length(name) + 5 + escapedLength(text, size);
}

void appendElement(std::string& out, const char* name, const char* text, std::size_t size) {
    out += '<';
    out += name;
    if (size == 0) {
        out += "/>";
        return;
    }
    out += '>';
    appendEscaped(out, text, size);
    out += "</";
    out += name;
    out += '>';
}

void appendLevels(std::string& out, const std::vector<ReplyLevel>& levels, std::size_t index) {
    const ReplyLevel& level = levels[index];
    const char* name = index == 0 ? "XMLException" : "cause";
    out += std::string("<") + name + " type=\"" + xmlEscape(level.type) + "\" source=\"" +
           xmlEscape(replySource) + "\" isRecoverable=\"" + (level.recoverable ? "true" : "false") +
           "\">";
    appendElement(out, "message", level.message.data(), level.message.size());
    // Recursing before the closing tag nests each cause inside the level it explains.
    if (index + 1 < levels.size())
        appendLevels(out, levels, index + 1);
    out += std::string("</") + name + ">";
}

} // namespace

ServletError::ServletError(std::string type, std::string message, bool recoverable)
    : std::runtime_error(message), levels_{{std::move(type), std::move(message), recoverable}} {}

ServletError::ServletError(std::string type, std::string message, const ServletError& cause)
    : std::runtime_error(message), levels_{{std::move(type), std::move(message), false}} {
    // The cause's levels are copied behind this one's, which keeps the list outermost first and
    // independent of the cause's lifetime.
    levels_.insert(levels_.end(), cause.levels_.begin(), cause.levels_.end());
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text.data(), text.size());
    return out;
}

// The fixed parts, closing tags included, are charged at the start, so finish() can write them
// without asking. A bound below their size makes charge() refuse every piece.
ResultSetWriter::ResultSetWriter(std::size_t maxBytes)
    : maxBytes_(maxBytes),
      charged_(length(documentStart) + length(resultSetStart) + length(metaDataEnd) +
               length(resultSetEnd) + length(documentEnd)) {
    out_ += documentStart;
    out_ += resultSetStart;
}

bool ResultSetWriter::charge(std::size_t cost) {
    // Comparing by subtraction avoids an overflowing sum, and the first test keeps the subtraction
    // from wrapping. With a bound of 300 and 290 charged, a cost of 10 passes and 11 does not.
    if (cost > maxBytes_ || charged_ > maxBytes_ - cost)
        return false;
    charged_ += cost;
    // Doubling keeps repeated growth cheap, and the bound caps it: capacity 1000, 1100 charged and
    // a bound of 1500 reserve 1500. charged_ is within the bound here, so the cap still leaves
    // enough room.
    if (out_.capacity() < charged_)
        out_.reserve(std::min(std::max(2 * out_.capacity(), charged_), maxBytes_));
    return true;
}

void ResultSetWriter::endMetaData() {
    // Reached from each accepted row and from finish(); the flag lets the tag be written once,
    // also for a table without rows.
    if (inMetaData_) {
        out_ += metaDataEnd;
        inMetaData_ = false;
    }
}

bool ResultSetWriter::column(const char* name, std::size_t size) {
    if (!charge(elementLength("column", name, size)))
        return false;
    appendElement(out_, "column", name, size);
    return true;
}

bool ResultSetWriter::row() {
    // The closing tag is charged now although the next row() or finish() writes it. Charging
    // before endMetaData() leaves the document untouched when the row is refused.
    if (!charge(length("<row></row>")))
        return false;
    endMetaData();
    if (inRow_)
        out_ += "</row>";
    out_ += "<row>";
    inRow_ = true;
    return true;
}

bool ResultSetWriter::cell(const char* text, std::size_t size) {
    if (!charge(elementLength("cell", text, size)))
        return false;
    appendElement(out_, "cell", text, size);
    return true;
}

std::string ResultSetWriter::finish() {
    endMetaData();
    if (inRow_)
        out_ += "</row>";
    out_ += resultSetEnd;
    out_ += documentEnd;
    return std::move(out_);
}

std::string resultSetReply(const ResultTable& table) {
    // The default bound is SIZE_MAX, so the results of the calls below are not checked.
    ResultSetWriter writer;
    for (const auto& column : table.columns)
        writer.column(column.data(), column.size());
    for (const auto& row : table.rows) {
        writer.row();
        // A missing value is passed with size 0, so it and an empty text both become an empty
        // element and look the same to the client.
        for (const auto& cell : row)
            writer.cell(cell ? cell->data() : "", cell ? cell->size() : 0);
    }
    return writer.finish();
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
