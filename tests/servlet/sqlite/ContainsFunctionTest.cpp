// tolv_contains, the text filter of the servlet's own reads, against SQLite's lower() and LIKE.
#include "sqlite/Sqlite.h"
#include "sqlite/SqliteFunctions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrk::servlet {
namespace {

// Runs tolv_contains through SQL on an in-memory database and holds it against lower() and LIKE,
// which it must agree with as long as the needle has no wildcard. SetUp installs the function on
// the fixture's connection before each test body. Both contains and likeLower go through value,
// which binds the two texts and reads the first column.
class ContainsFunction : public ::testing::Test {
protected:
    void SetUp() override { installContainsFunction(db.get()); }

    // The value of `sql` with ?1 and ?2 bound to the texts (NULL for none).
    std::optional<std::string> value(const std::string& sql, const std::optional<std::string>& text,
                                     const std::optional<std::string>& needle) {
        Statement statement(db.get(), sql);
        statement.bind(1, text).bind(2, needle);
        return statement.step() ? statement.text(0) : std::nullopt;
    }
    std::optional<std::string> contains(const std::optional<std::string>& text,
                                        const std::optional<std::string>& needle) {
        return value("SELECT tolv_contains(?1, ?2)", text, needle);
    }
    std::optional<std::string> likeLower(const std::string& text, const std::string& needle) {
        return value("SELECT lower(?1) LIKE '%' || ?2 || '%'", text, needle);
    }

    Connection db = openConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
};

TEST_F(ContainsFunction, AgreesWithLowerAndLikeOnPrefixesThatRepeat) {
    const std::string texts[] = {"aaab", "abaabab", "ABABAC", "node-99999", "x", "", "résumé Node", "aabaabaaab"};
    // Needles that repeat their own prefix catch a search that skips too far after a partial
    // match: in aabaabaaab, aabaaab matches from index 0 until index 5, and the real match starts
    // at index 3, inside that stretch.
    const std::string needles[] = {"aab", "abab", "ababac", "9999", "node", "x", "é", "aabaaab", "b"};
    for (const std::string& text : texts) {
        for (const std::string& needle : needles) {
            SCOPED_TRACE(text + " / " + needle);
            EXPECT_EQ(contains(text, needle), likeLower(text, needle));
        }
    }
}

TEST_F(ContainsFunction, FoldsAsciiCaseOfTheTextOnlyAndTakesWildcardsLiterally) {
    EXPECT_EQ(contains("Alpha", "alph"), "1");
    EXPECT_EQ(contains("100%_done", "%_"), "1");
    EXPECT_EQ(contains("1000xdone", "%_"), "0");
    EXPECT_EQ(contains("ÉTÉ", "été"), "0") << "as lower(): ASCII only";
    EXPECT_EQ(contains(std::nullopt, "a"), std::nullopt);
    EXPECT_EQ(contains("a", std::nullopt), std::nullopt);
}

TEST_F(ContainsFunction, TheNeedleOfEachRowIsItsOwn) {
    executeScript(db.get(), "CREATE TABLE t (text TEXT, needle TEXT);"
                            "INSERT INTO t VALUES ('abc', 'b'), ('abc', 'd'), ('xyz', 'y')");
    // One statement covers all three rows. A needle prepared for the first row and kept for the
    // others would give 110.
    Statement statement(db.get(), "SELECT group_concat(tolv_contains(text, needle), '') FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "101");
}

} // namespace
} // namespace vrk::servlet
