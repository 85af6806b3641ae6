/*
 * Pins the message texts of MsgCat. One test compares a selection of them letter for letter, one
 * looks through the numbered list for repeats and blanks, and one reads a message that was joined
 * together before main began. The tests do not depend on each other's order.
 */
#include <info/MsgCat>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using vrk::info::MsgCat;

namespace {
// Built during static initialisation, as a raiser's message would be.
const std::string registrationMessage = MsgCat::MSG9 + "quibJobExOutMessage";
} // namespace

TEST(MsgCat, TextsAreExact) {
    struct Case {
        const char* name;
        const std::string& actual;
        const char* expected;
    };
    // The space after a closing colon is part of the text, because a name is appended straight to
    // it, as registrationMessage does with MSG9.
    const Case cases[] = {
        {"MSG1", MsgCat::MSG1, "Unrecognised Servlet Path: "},
        {"MSG8", MsgCat::MSG8, "No xml returned"},
        {"MSG9", MsgCat::MSG9, "Cannot register CircularBufferProducer for table: "},
        {"MSG11", MsgCat::MSG11, "Cannot find or open properties file for: "},
        {"MSG23", MsgCat::MSG23,
         "Joins are not yet supported unless you specify the producer manually"},
        {"MSG36", MsgCat::MSG36, "Connot execute query: "},
        {"MSG37", MsgCat::MSG37, "Consumer servlet bufferSize < 1"},
        {"MSG41", MsgCat::MSG41, "cannot register StreamRepublisher"},
        {"MSG43", MsgCat::MSG43, "table doesn't exist: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(MsgCat, FortyThreeDistinctTexts) {
    const std::vector<std::string> all = {
        MsgCat::MSG1,  MsgCat::MSG2,  MsgCat::MSG3,  MsgCat::MSG4,  MsgCat::MSG5,  MsgCat::MSG6,
        MsgCat::MSG7,  MsgCat::MSG8,  MsgCat::MSG9,  MsgCat::MSG10, MsgCat::MSG11, MsgCat::MSG12,
        MsgCat::MSG13, MsgCat::MSG14, MsgCat::MSG15, MsgCat::MSG16, MsgCat::MSG17, MsgCat::MSG18,
        MsgCat::MSG19, MsgCat::MSG20, MsgCat::MSG21, MsgCat::MSG22, MsgCat::MSG23, MsgCat::MSG24,
        MsgCat::MSG25, MsgCat::MSG26, MsgCat::MSG27, MsgCat::MSG28, MsgCat::MSG29, MsgCat::MSG30,
        MsgCat::MSG31, MsgCat::MSG32, MsgCat::MSG33, MsgCat::MSG34, MsgCat::MSG35, MsgCat::MSG36,
        MsgCat::MSG37, MsgCat::MSG38, MsgCat::MSG39, MsgCat::MSG40, MsgCat::MSG41, MsgCat::MSG42,
        MsgCat::MSG43};
    // The set drops repeats, so two equal texts would bring its size down to 42. A single blank
    // text would still count as distinct, hence the separate check for "".
    const std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 43u);
    EXPECT_EQ(distinct.count(""), 0u);
}

// Initialisation order between translation units is unspecified, so this fails if MSG9 is not yet
// constructed when registrationMessage is built from it.
TEST(MsgCat, ReadyDuringStaticInitialisation) {
    EXPECT_EQ(registrationMessage,
              "Cannot register CircularBufferProducer for table: quibJobExOutMessage");
}
