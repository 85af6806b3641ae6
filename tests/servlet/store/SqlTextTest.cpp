// The store's reader of producer SQL (inserts, predicates, column lists, table files), in-process.
#include "store/SqlText.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

// The second member is false for quoted text and true for a bare number, so '7' and 7 give two
// different values though both keep the string "7".
SqlValue text(const std::string& t) {
    return {t, false};
}
SqlValue number(const std::string& t) {
    return {t, true};
}
// A NULL has no string at all, which keeps it apart from the empty text '' that stands beside it
// in the second case.
const SqlValue null{std::nullopt, false};

TEST(ParseInsert, ReadsTheValuesOfTheAcceptedForms) {
    struct Case {
        const char* name;
        std::string statement;
        std::string table;
        std::vector<SqlValue> values;
    };
    // Inside a text, a doubled apostrophe stands for one. The six in '''''' are the outer pair and
    // two doubled ones, so the value is two apostrophes. In the DROP TABLE case the second and
    // third apostrophes form one character, so the text runs on to the last quote and the DROP
    // stays data.
    const std::vector<Case> cases = {
        {"client's message row",
         "INSERT into quibJobExOutMessage VALUES "
         "('h','quibDummyProducer','7','test','comment','I''ve started...','17');",
         "quibJobExOutMessage",
         {text("h"), text("quibDummyProducer"), text("7"), text("test"), text("comment"),
          text("I've started..."), text("17")}},
        {"bare NULLs, no semicolon",
         "INSERT into t VALUES ('a',NULL,null,'')",
         "t",
         {text("a"), null, null, text("")}},
        {"numbers as written",
         "insert INTO t values (0, -12, +3.50, .5, 1e3, 2E-7)",
         "t",
         {number("0"), number("-12"), number("+3.50"), number(".5"), number("1e3"),
          number("2E-7")}},
        {"blanks everywhere", " \n INSERT\tINTO  t\r\nVALUES(  'x'  ) ;  ", "t", {text("x")}},
        {"SQL inside a text",
         "INSERT into t VALUES ('''); DROP TABLE t; --')",
         "t",
         {text("'); DROP TABLE t; --")}},
        {"empty text and only apostrophes",
         "INSERT into t VALUES ('', '''''')",
         "t",
         {text(""), text("''")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InsertStatement insert = parseInsert(c.statement);
        EXPECT_EQ(insert.table, c.table);
        EXPECT_EQ(insert.values, c.values);
    }
}

TEST(ParseInsert, RefusesEverythingElse) {
    // A statement may hold one row of plain literals: a second row, a column list, an expression,
    // a blob literal or a trailing comment is refused. A number or keyword also has to end with
    // its token, as 12abc, 1e and NULLS show.
    const std::vector<std::string> refused = {
        "",
        "INSERT into t VALUES ()",
        "INSERT into t VALUES ('a',)",
        "INSERT into t VALUES ('a'); DELETE FROM t",
        "INSERT into t VALUES ('a');;",
        "INSERT into t VALUES ('a'),('b')",
        "INSERT into t (a) VALUES ('a')",
        "INSERT into t SELECT * FROM u",
        "INSERT OR REPLACE into t VALUES ('a')",
        "INSERT into \"t\" VALUES ('a')",
        "INSERT into t VALUES ('a' || 'b')",
        "INSERT into t VALUES (x'00')",
        "INSERT into t VALUES (1.2.3)",
        "INSERT into t VALUES (12abc)",
        "INSERT into t VALUES (-)",
        "INSERT into t VALUES (1e)",
        "INSERT into t VALUES (NULLS)",
        "INSERT into t VALUES ('open",
        "INSERT into t VALUES ('a') -- comment",
        "REPLACE into t VALUES ('a')",
    };
    for (const auto& statement : refused) {
        SCOPED_TRACE(statement);
        EXPECT_THROW(parseInsert(statement), SqlTextError);
    }
}

TEST(ParsePredicate, ReadsEqualitiesJoinedByAnd) {
    const auto terms = parsePredicate(
        "WHERE (quibDatabaseHost='o''h' AND quibDatabaseName='q' AND quibJobId='7')");
    // The checks below index into terms, so a wrong count has to end the test here.
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0].column, "quibDatabaseHost");
    EXPECT_EQ(terms[0].value, "o'h");
    EXPECT_EQ(terms[2].value, "7");
    // The parentheses are optional, and so are the quotes round a number. A blank predicate means
    // no terms, whereas WHERE with nothing after it is refused below.
    EXPECT_EQ(parsePredicate("where a = 5 and b='x'").size(), 2u);
    EXPECT_TRUE(parsePredicate("  ").empty());
    for (const std::string refused :
         {"WHERE", "WHERE ()", "(a='1')", "WHERE (a='1'", "WHERE a='1')", "WHERE (a='1' OR b='2')",
          "WHERE (a=b)", "WHERE (a<'1')", "WHERE (a='1') AND 1=1", "WHERE (a='1'); DROP TABLE t"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(parsePredicate(refused), SqlTextError);
    }
}

TEST(ParseColumnList, AcceptsNamesAndTypesFromTheList) {
    const auto columns = parseColumnList("jobId text, weight Real,n INTEGER , x NUMERIC");
    EXPECT_EQ(canonicalColumnList(columns), "jobId TEXT, weight REAL, n INTEGER, x NUMERIC");
    // Names are compared without regard to case, so "a TEXT, A TEXT" is a duplicate. The rowid
    // names belong to SQLite, and xmin to tableoid are system columns of PostgreSQL; both groups
    // are refused here whatever the backend. The explicit vector is needed because one element is
    // a std::string among literals.
    for (const std::string& refused : std::vector<std::string>{
             "", "a", "a TEXT,", "a VARCHAR(10)", "a TEXT NOT NULL", "a TEXT, A TEXT", "1a TEXT",
             "a-b TEXT", "a TEXT); DROP TABLE t; --", std::string(65, 'a') + " TEXT",
             "rowid INTEGER", "a TEXT, OID TEXT", "_ROWID_ TEXT", "tolvproducerid INTEGER",
             "xmin TEXT", "a TEXT, XMAX INTEGER", "cmin REAL", "cmax TEXT", "CTID TEXT",
             "tableOID INTEGER"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(parseColumnList(refused), SqlTextError);
    }
}

TEST(ParseTableFile, ReadsCreateTableStatementsWithComments) {
    const auto tables = parseTableFile(
        "-- two tables\nCREATE TABLE a (x TEXT); -- first\ncreate table b (y INTEGER, z REAL);\n");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].name, "b");
    EXPECT_EQ(canonicalColumnList(tables[1].columns), "y INTEGER, z REAL");
    // The closing semicolon is required here, while parseInsert does without it. One foreign
    // statement refuses the whole text, even after a good CREATE TABLE.
    EXPECT_THROW(parseTableFile("CREATE TABLE a (x TEXT)"), SqlTextError);
    EXPECT_THROW(parseTableFile("CREATE TABLE a (x TEXT); DROP TABLE a;"), SqlTextError);
}

} // namespace
} // namespace vrk::servlet
