// -*- C++ -*-
// Internal to the producer API (not installed): the look at a reply's markup
// that XMLConverter takes before it lets the parser near the reply.
#ifndef TOLV_API_MARKUPWALK_H_
#define TOLV_API_MARKUPWALK_H_

#include <cstddef>
#include <string>
#include <utility>

namespace vrk {
namespace info {

/// A cheap walk over a reply's markup, without parsing it: comments,
/// processing instructions, CDATA sections and quoted attribute values are
/// stepped over; every other tag is looked at once. Linear in the reply, and
/// its own memory is bounded by the nesting limit.
class MarkupWalk {
public:
    /// Walks `xml`, which must outlive the walk.
    explicit MarkupWalk(const std::string& xml);

    /// Why the reply is refused before parsing, or the empty text. See
    /// XMLConverter::convertXMLResponse() for the bounds and their messages.
    std::string refusal() const;

    /// The local name of the first element inside the root element (comments,
    /// processing instructions and text before it stepped over); empty when
    /// the root has no element child.
    std::string firstChildName() const;

    /// The local name of the root element; empty when there is none.
    std::string rootName() const;

private:
    struct Tag {
        enum Kind { Other, Start, Empty, End } kind;
        std::size_t end;  // the position after the tag; npos when it runs to the end of the text
    };

    bool startsWith(std::size_t pos, const char* text) const;
    bool isDeclaration(std::size_t pos) const;
    /// The position after the first `end` from `from`, or npos.
    std::size_t after(std::size_t from, const char* end) const;
    /// The markup that begins at pos (a '<').
    Tag tagAt(std::size_t pos) const;
    /// Where the local name of the tag whose name begins at `start` lies: its
    /// first position and its length.
    std::pair<std::size_t, std::size_t> localNameAt(std::size_t start) const;
    bool localNameIs(std::size_t start, const char* name) const;
    std::string localName(std::size_t start) const;

    const std::string& xml;
};

} // namespace info
} // namespace vrk

#endif // TOLV_API_MARKUPWALK_H_
