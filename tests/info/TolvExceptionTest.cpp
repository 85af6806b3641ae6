/*
 * Checks an exception type that carries a message, a type, a source and a recoverable flag, and
 * that can append the text of a cause to its own. The tests go through the constructors, null and
 * empty causes, chains of three levels, and copying, throwing and catching. The expected texts are
 * put together from two separators that differ in where their spaces stand, because the
 * constructor used decides which one appears.
 */
#include <info/TolvException>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vrk::info::TolvException;

namespace {

// Both separators put three spaces before the cause's text. The first also indents "Caused by:",
// while the second has those spaces before the line break, where they trail the outer message. In
// the table below the second appears just for a message with cause, type and source but no flag.
const std::string separatorA = "\n   Caused by:\n   ";
const std::string separatorB = "   \nCaused by:\n   ";

// Splits at newlines and drops them. A newline at the very end would add no extra line, so a
// caller that cares about it has to check for it separately.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void expectSame(const TolvException& actual, const TolvException& expected) {
    // Compares the characters, since the two objects may hold their texts at different addresses.
    EXPECT_STREQ(actual.what(), expected.what());
    EXPECT_EQ(actual.getType(), expected.getType());
    EXPECT_EQ(actual.getSource(), expected.getSource());
    EXPECT_EQ(actual.isRecoverable(), expected.isRecoverable());
}

} // namespace

TEST(TolvException, ConstructorsFillTheFieldsAsTabled) {
    // The cause has a type, a source and the flag set: none of them may be carried over.
    const TolvException cause("inner", "CauseType", "CauseSource", true);
    struct Case {
        const char* name;
        // The exception is built when the case runs, inside its trace. Lambdas that use the cause
        // capture it by reference, so it has to outlive the table.
        std::function<TolvException()> make;
        std::string what;
        std::string type;
        std::string source;
        bool recoverable;
    };
    const std::vector<Case> cases = {
        {"1 none", [] { return TolvException(); }, "", "", "", false},
        {"2 msg", [] { return TolvException("m"); }, "m", "", "", false},
        {"3 msg, e", [&] { return TolvException("m", &cause); }, "m" + separatorA + "inner", "", "",
         false},
        {"4 e", [&] { return TolvException(&cause); }, separatorA + "inner", "", "", false},
        {"5 msg, type, source", [] { return TolvException("m", "t", "s"); }, "m", "t", "s", false},
        {"6 recoverable", [] { return TolvException("m", "t", "s", true); }, "m", "t", "s", true},
        {"6 not recoverable", [] { return TolvException("m", "t", "s", false); }, "m", "t", "s",
         false},
        {"7 msg, e, type, source", [&] { return TolvException("m", &cause, "t", "s"); },
         "m" + separatorB + "inner", "t", "s", false},
        {"8 recoverable", [&] { return TolvException("m", &cause, "t", "s", true); },
         "m" + separatorA + "inner", "t", "s", true},
        {"8 not recoverable", [&] { return TolvException("m", &cause, "t", "s", false); },
         "m" + separatorA + "inner", "t", "s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TolvException e = c.make();
        EXPECT_EQ(std::string(e.what()), c.what);
        EXPECT_EQ(e.getType(), c.type);
        EXPECT_EQ(e.getSource(), c.source);
        EXPECT_EQ(e.isRecoverable(), c.recoverable);
    }
}

// An empty cause text does not suppress the separator: the result is "T", the separator and
// nothing after it.
TEST(TolvException, CauseWithEmptyMessageStillAddsTheSeparator) {
    const TolvException empty;
    EXPECT_EQ(std::string(TolvException("T", &empty).what()), "T" + separatorA);
}

// A null cause is accepted and reads like one with an empty message. Which separator is used still
// follows from the constructor.
TEST(TolvException, NullCauseAddsOnlyTheSeparator) {
    const TolvException* none = nullptr;
    EXPECT_EQ(std::string(TolvException("T", none).what()), "T" + separatorA);
    EXPECT_EQ(std::string(TolvException("T", none, "t", "s").what()), "T" + separatorB);
}

TEST(TolvException, ThreeLevelChainIsFiveLinesAndOutlivesItsCauses) {
    auto inner = std::make_unique<TolvException>("T3");
    auto middle = std::make_unique<TolvException>("T2", inner.get());
    // Each cause is destroyed as soon as the next level has been built, so a level must take over
    // the text during construction and not keep the pointer.
    inner.reset();
    const TolvException outer("T1", middle.get());
    middle.reset();

    EXPECT_EQ(std::string(outer.what()), "T1" + separatorA + "T2" + separatorA + "T3");
    const std::vector<std::string> expected = {"T1", "   Caused by:", "   T2", "   Caused by:",
                                               "   T3"};
    EXPECT_EQ(linesOf(outer.what()), expected);
    // linesOf cannot show a trailing newline, so the last character is checked here.
    EXPECT_NE(std::string(outer.what()).back(), '\n');
}

// The outer level takes over the middle one's text unchanged, so the spaces of the second
// separator stay after "T2" and its "Caused by:" is not indented, while the line above keeps the
// first form.
TEST(TolvException, MiddleLevelBuiltWithSeparatorBShowsInTheText) {
    const TolvException inner("T3");
    const TolvException middle("T2", &inner, "t", "s");
    const TolvException outer("T1", &middle);
    const std::vector<std::string> expected = {"T1", "   Caused by:", "   T2   ", "Caused by:",
                                               "   T3"};
    EXPECT_EQ(linesOf(outer.what()), expected);
}

TEST(TolvException, CopiesAndThrownValuesKeepEveryField) {
    const TolvException cause("cause");
    const TolvException original("msg", &cause, "type", "source", true);

    const TolvException copy(original);
    expectSame(copy, original);

    TolvException assigned;
    assigned = original;
    expectSame(assigned, original);

    // The thrown object is a copy of original.
    try {
        throw original;
    } catch (const TolvException& caught) {
        // Different addresses prove that the handler sees a copy, which makes the field comparison
        // after it meaningful.
        EXPECT_NE(&caught, &original);
        expectSame(caught, original);
    }
}

// Catching by reference to the base keeps the object whole, so what() still gives the joined text
// and not a generic one.
TEST(TolvException, CaughtAsStandardExceptionGivesTheFullChain) {
    const TolvException cause("lower");
    try {
        throw TolvException("upper", &cause);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "upper" + separatorA + "lower");
        return;
    }
    FAIL() << "not caught as std::exception";
}
