/*
 * Sorts a failed request into what the sender should do next, and shortens the servlet's reply for
 * a reader. Both work on plain text and look for the same status prefix: classifyFailure() finds
 * it anywhere, withoutDocument() only at the start. The latter tries the reply as an exception
 * document first, and falls back to the bare text of a page when it holds no messages.
 */
#include "SendFailure.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

const char* const kStatusPrefix = "HTTP status ";

/// The status of an answered request (the first "HTTP status <N>" of the text: a refused insert
/// begins with it, an error status without a body is the cause of a transport failure), or 0
/// when the text holds none.
long answeredStatus(const std::string& text) {
    const std::size_t at = text.find(kStatusPrefix);
    if (at == std::string::npos) {
        return 0;
    }
    // strtol stops at the first non-digit, so "HTTP status 503: <html>" gives 503.
    return std::strtol(text.c_str() + at + std::char_traits<char>::length(kStatusPrefix), nullptr, 10);
}

constexpr std::size_t kPageTextBytes = 200;

// One pass, and the output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string entitiesRead(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (const auto& [entity, character] : kEntities) {
            if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                out += character;
                // One less than the entity's length, as the loop's own ++i takes the last step.
                i += std::char_traits<char>::length(entity) - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += text[i];
        }
    }
    return out;
}

/// The texts of the <message> elements of a document, in order.
std::vector<std::string> messagesOf(const std::string& document) {
    std::vector<std::string> messages;
    const std::string open = "<message>";
    const std::string close = "</message>";
    // At most 64 messages are taken, which bounds the chain built from a large reply; an element
    // without its closing tag ends the search.
    for (std::size_t at = document.find(open); at != std::string::npos && messages.size() < 64;
         at = document.find(open, at + 1)) {
        const std::size_t end = document.find(close, at);
        if (end == std::string::npos) {
            break;
        }
        messages.push_back(entitiesRead(document.substr(at + open.size(), end - at - open.size())));
    }
    return messages;
}

/// The text of a page without its markup, blanks run together, cut.
std::string pageText(const std::string& page) {
    std::string text;
    bool inTag = false;
    for (const char c : page) {
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
            // A tag counts as one blank, so "<h1>Not</h1><p>found</p>" reads "Not found" and not
            // "Notfound".
            if (!text.empty() && text.back() != ' ') {
                text += ' ';
            }
        } else if (!inTag && !(c == ' ' && (text.empty() || text.back() == ' '))) {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    if (text.size() > kPageTextBytes) {
        text = text.substr(0, kPageTextBytes) + " [cut]";
    }
    // Entities are read last: a "<" decoded earlier would have been taken for the start of a tag.
    return text.empty() ? "a page without text" : entitiesRead(text);
}

} // namespace

std::string withoutDocument(const std::string& text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos ||
        text.compare(start, std::char_traits<char>::length(kStatusPrefix), kStatusPrefix) != 0) {
        return text;
    }
    const std::size_t colon = text.find(": ", start);
    // The reply counts as a document only when "<" directly follows the first ": " after the
    // status.
    if (colon == std::string::npos || colon + 2 >= text.size() || text[colon + 2] != '<') {
        return text;
    }
    const std::string head = text.substr(start, colon + 2 - start);
    const std::string document = text.substr(colon + 2);
    const std::vector<std::string> messages = messagesOf(document);
    if (messages.empty()) {
        return head + pageText(document);
    }
    std::string chain = head + messages.front();
    for (std::size_t i = 1; i < messages.size(); ++i) {
        chain += "\n   Caused by:\n   " + messages[i];
    }
    return chain;
}

SendFailure classifyFailure(const std::string& text, const std::string& unknownProducerText) {
    // Asked before the status, which alone would put such an answer under another result, for
    // example Refused for a 400. An empty search text is found in every string, hence the first
    // test.
    if (!unknownProducerText.empty() && text.find(unknownProducerText) != std::string::npos) {
        return SendFailure::UnknownProducer;
    }
    const long status = answeredStatus(text);
    // 0 means that the text holds no status, so no answer is known to have come.
    if (status == 0 || status >= 500 || status == 408 || status == 429) {
        return SendFailure::Unreachable;
    }
    return status == 414 ? SendFailure::TooLarge : SendFailure::Refused;
}
