// The report texts both client programs write to standard error from what the servlet said.
#include "ReportText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Texts from the servlet reach the user's terminal in these reports.
TEST(ReportTextTest, IsOneBoundedLineWithoutControlBytes) {
    // Runs of blanks and line breaks become one space, and the trailing blank is dropped.
    EXPECT_EQ(reportText("error in registerproducer \n   Caused by:\n   refused "), "error in registerproducer Caused by: refused");
    // Control bytes, DEL included, become visible \x text, so the terminal shows them and does not
    // obey them. Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters whole.
    EXPECT_EQ(reportText("red \x1b[31mtext\x07\x7f"), "red \\x1b[31mtext\\x07\\x7f");
    EXPECT_EQ(reportText("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(reportText(std::string(100000, 'x')), std::string(512, 'x') + "...");
    EXPECT_EQ(reportText(""), "");
}

TEST(ReportChain, KeepsTheChainsLinesAndMakesEachLevelOneLine) {
    const std::string a = "\n   Caused by:\n   ";
    const std::string b = "   \nCaused by:\n   ";
    // Levels 0 to 19 make 20 in all. The report keeps 0 to 15, cut just before the separator that
    // leads to "16", and counts the other 4.
    std::string deep = "0";
    for (int level = 1; level < 20; ++level) {
        deep += a + std::to_string(level);
    }
    struct Case {
        const char* name;
        std::string what;
        std::string report;
    };
    // Separator b comes out as a, and so does one whose line breaks are written as a backslash and
    // an n. Breaks written as \x0a do not separate: that text stays a single level and only its
    // runs of blanks shrink.
    const Case cases[] = {
        {"one level", "refused", "refused"},
        {"as the API joins it", "error in registerproducer " + a + "refused ", "error in registerproducer" + a + "refused"},
        {"both separators", "m1" + b + "m2" + a + "m3", "m1" + a + "m2" + a + "m3"},
        {"as a log record writes it", "outer\\n   Caused by:\\n   inner", "outer" + a + "inner"},
        {"a level's own breaks and controls", "out\ner" + a + "\x1b[2Jin\tner", "out er" + a + "\\x1b[2Jin ner"},
        {"a level forged as the API takes messages in", "x\\x0a   Caused by:\\x0a   y", "x\\x0a Caused by:\\x0a y"},
        {"more than 16 levels", deep, deep.substr(0, deep.find(a + "16")) + a + "... 4 more levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportChain(c.what), c.report);
    }
}

} // namespace
