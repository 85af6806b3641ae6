/*
 * Looks over the markup of a reply without building a tree, to refuse oversized or unsuitable
 * replies and to read the names of the root and its first child. The three public methods share
 * one kind of loop: find the next '<', let tagAt() classify the markup there, and go on from where
 * it ends. Markup that never closes gives npos as its end, which stops the loop at the next
 * find().
 */
#include "MarkupWalk.h"

#include "info/XMLConverter"

#include <cstring>
#include <vector>

namespace vrk {
namespace info {

namespace {

std::string refused(const std::string& what) { return "Reply refused: " + what; }

std::string moreThan(std::size_t bound, const char* what) { return "more than " + std::to_string(bound) + what; }

/// An element that the walk is inside of.
struct OpenElement {
    bool row;
    bool metaData;
    // Counted only while the element is a row or a rowMetaData, and only for its direct children.
    std::size_t childElements;
};

} // namespace

MarkupWalk::MarkupWalk(const std::string& xml) : xml(xml) {}

/// Each element, comment, processing instruction and CDATA section becomes a
/// node of the parser's tree (and the text between two of them at most one
/// more), so counting them bounds the tree before it is built.
std::string MarkupWalk::refusal() const {
    std::vector<OpenElement> open;  // at most XMLConverter::maxNesting
    std::size_t openRows = 0;
    std::size_t rows = 0;
    std::size_t cells = 0;
    std::size_t outside = 0;
    for (std::size_t pos = xml.find('<'); pos != std::string::npos; pos = xml.find('<', pos)) {
        // Refused ahead of the counting because entities defined in such a declaration can expand
        // in a parser, which a count of tags does not bound.
        if (isDeclaration(pos)) return refused("it holds a document type declaration");
        const Tag tag = tagAt(pos);
        const std::size_t nameStart = pos + 1;
        pos = tag.end;
        if (tag.kind == Tag::End) {
            // An end tag closes the innermost open element without a comparison of names; a
            // surplus one is ignored.
            if (!open.empty()) {
                if (open.back().row) --openRows;
                open.pop_back();
            }
            continue;
        }
        const bool element = tag.kind == Tag::Start || tag.kind == Tag::Empty;
        const bool row = element && localNameIs(nameStart, "row");
        if (element && open.size() + 1 > XMLConverter::maxNesting) {
            return refused("elements nest deeper than " + std::to_string(XMLConverter::maxNesting) + " levels");
        }
        // openRows does not yet include the current element, so an outermost row counts towards
        // rows alone. Whatever lies inside a row counts as a cell at any depth, comments and
        // nested rows included.
        if (openRows > 0) {
            if (++cells > XMLConverter::maxCells) return refused("its rows hold " + moreThan(XMLConverter::maxCells, " cells"));
        } else if (!row && ++outside > XMLConverter::maxElementsOutsideRows) {
            return refused("it holds " + moreThan(XMLConverter::maxElementsOutsideRows, " elements outside its rows"));
        }
        if (!element) continue;
        if (row && ++rows > XMLConverter::maxRows) return refused("it holds " + moreThan(XMLConverter::maxRows, " rows"));
        if (!open.empty() && (open.back().row || open.back().metaData) &&
            ++open.back().childElements > XMLConverter::maxColumns) {
            return open.back().row ? refused("a row holds " + moreThan(XMLConverter::maxColumns, " cells"))
                                   : refused("a rowMetaData holds " + moreThan(XMLConverter::maxColumns, " columns"));
        }
        // Only a start tag opens a level; an empty element has no content and no end tag that
        // would pop it again.
        if (tag.kind == Tag::Start) {
            open.push_back({row, localNameIs(nameStart, "rowMetaData"), 0});
            if (row) ++openRows;
        }
    }
    return std::string();
}

std::string MarkupWalk::firstChildName() const {
    bool inRoot = false;
    for (std::size_t pos = xml.find('<'); pos != std::string::npos; pos = xml.find('<', pos)) {
        const Tag tag = tagAt(pos);
        if (tag.kind == Tag::End || (tag.kind == Tag::Empty && !inRoot)) return std::string();
        // Tested before inRoot is set, so the root's own start tag is not returned: a root "a"
        // holding a comment and then "b" gives "b".
        if (inRoot && (tag.kind == Tag::Start || tag.kind == Tag::Empty)) return localName(pos + 1);
        inRoot = inRoot || tag.kind == Tag::Start;
        pos = tag.end;
    }
    return std::string();
}

std::string MarkupWalk::rootName() const {
    for (std::size_t pos = xml.find('<'); pos != std::string::npos; pos = xml.find('<', pos)) {
        const Tag tag = tagAt(pos);
        if (tag.kind == Tag::End) return std::string();
        if (tag.kind == Tag::Start || tag.kind == Tag::Empty) return localName(pos + 1);
        pos = tag.end;
    }
    return std::string();
}

bool MarkupWalk::startsWith(std::size_t pos, const char* text) const {
    return xml.compare(pos, std::strlen(text), text) == 0;
}

bool MarkupWalk::isDeclaration(std::size_t pos) const {
    return startsWith(pos, "<!") && !startsWith(pos, "<!--") && !startsWith(pos, "<![CDATA[");
}

std::size_t MarkupWalk::after(std::size_t from, const char* end) const {
    const std::size_t found = xml.find(end, from);
    return found == std::string::npos ? found : found + std::strlen(end);
}

MarkupWalk::Tag MarkupWalk::tagAt(std::size_t pos) const {
    // The longer openings come first, since "<!" would also match a comment or a CDATA section.
    // Each kind runs to its own terminator, so a '>' inside a comment does not end it.
    if (startsWith(pos, "<!--")) return {Tag::Other, after(pos + 4, "-->")};
    if (startsWith(pos, "<![CDATA[")) return {Tag::Other, after(pos + 9, "]]>")};
    if (startsWith(pos, "<?")) return {Tag::Other, after(pos + 2, "?>")};
    if (startsWith(pos, "<!")) return {Tag::Other, after(pos + 2, ">")};
    if (startsWith(pos, "</")) return {Tag::End, after(pos + 2, ">")};
    for (std::size_t i = pos + 1; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '"' || c == '\'') {
            // Jumps to the closing quote, so a '>' within an attribute value such as "x>y" does
            // not end the tag.
            i = xml.find(c, i + 1);
            if (i == std::string::npos) break;
        } else if (c == '>') {
            return {xml[i - 1] == '/' ? Tag::Empty : Tag::Start, i + 1};
        }
    }
    return {Tag::Other, std::string::npos};
}

std::pair<std::size_t, std::size_t> MarkupWalk::localNameAt(std::size_t start) const {
    std::size_t end = start;
    std::size_t first = start;
    // Each colon moves the start on, so "x:row" gives "row". strchr() also matches the terminating
    // null, so a null character in the text ends the name too.
    for (; end < xml.size() && std::strchr(" \t\r\n/>", xml[end]) == nullptr; ++end) {
        if (xml[end] == ':') first = end + 1;
    }
    return {first, end - first};
}

bool MarkupWalk::localNameIs(std::size_t start, const char* name) const {
    const auto [first, length] = localNameAt(start);
    return xml.compare(first, length, name) == 0;
}

std::string MarkupWalk::localName(std::size_t start) const {
    const auto [first, length] = localNameAt(start);
    return xml.substr(first, length);
}

} // namespace info
} // namespace vrk
