// The reply documents, in-process.
#include "reply/Reply.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

// Compares whole strings, so that a change in attribute order, in escaping or in the form of an
// empty element fails here: first single escaped texts, then two complete reply documents. The
// constant is U+FFFD in UTF-8.
const std::string replacement = "\xEF\xBF\xBD";
std::string repeat(const std::string& piece, int times) {
    std::string out;
    while (times-- > 0)
        out += piece;
    return out;
}

TEST(Reply, EscapesTextsAndReplacesWhatXmlCannotCarry) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Replacement is per byte, not per sequence: C0 AF and ED A0 80 make 2 + 3 = 5 marks. The
    // control case passes the length 4 because its literal holds a NUL, and its expected text is
    // split because the b would be read as another hex digit of \xBD.
    const std::vector<Case> cases = {
        {"markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
        {"white space kept exactly", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {"control bytes", std::string("a\0b\x1f", 4),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"well-formed UTF-8", "T\xC3\xB6lv \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "T\xC3\xB6lv \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"stray and cut sequences", "\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", repeat(replacement, 5)},
        {"non-character", "\xEF\xBF\xBE", repeat(replacement, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xmlEscape(c.in), c.out);
    }
}

// A NULL cell and an empty text both become <cell/>, so a reader of the reply cannot tell them
// apart.
TEST(Reply, WritesTheTwoDocumentForms) {
    EXPECT_EQ(
        resultSetReply(
            {{"a", ""}, {{std::string("1"), std::nullopt}, {std::string("<"), std::string("")}}}),
        "<reply "
        "xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>a</column><column/></rowMetaData>"
        "<row><cell>1</cell><cell/></row><row><cell>&lt;</cell><cell/></row></resultSet></reply>");
    const ServletError inner("Inner", "why \"so\"", true);
    EXPECT_EQ(
        exceptionReply(ServletError("Outer", "failed", inner)),
        "<reply xmlns=\"urn:tolv:reply\"><XMLException type=\"Outer\" source=\"Servlet\" "
        "isRecoverable=\"false\">"
        "<message>failed</message><cause type=\"Inner\" source=\"Servlet\" isRecoverable=\"true\">"
        "<message>why &quot;so&quot;</message></cause></XMLException></reply>");
}

} // namespace
} // namespace vrk::servlet
