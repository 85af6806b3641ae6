// The servlet's readers of queries and producer SQL, and its reply writer, in-process.
#include "reply/Reply.h"
#include "protocol/Service.h"
#include "store/SqlText.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

// Builds the value expected for a quoted text: the characters after doubled apostrophes are
// undone, with the second member false.
SqlValue text(const std::string& t) {
    return {t, false};
}
// The text stays as written in the statement, so "+3.50" and "1e3" are expected without any
// conversion; the second member is true for a bare number.
SqlValue number(const std::string& t) {
    return {t, true};
}
// A NULL has no text at all, which keeps it apart from text(""), the value expected for a pair of
// apostrophes.
const SqlValue null{std::nullopt, false};

// U+FFFD as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";
// Joins the given number of copies; zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    while (times-- > 0)
        out += piece;
    return out;
}

TEST(ParseInsert, ReadsTheValuesOfTheAcceptedForms) {
    struct Case {
        const char* name;
        std::string statement;
        std::string table;
        std::vector<SqlValue> values;
    };
    // In the case with SQL inside a text, the first apostrophe opens the text, the next two stand
    // for one, and the text runs on to the last apostrophe, so DROP TABLE is plain data. Of six
    // apostrophes in a row, the outer two delimit and the inner four give two.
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
        // Adds the case's name to a failure message, since the checks are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        const InsertStatement insert = parseInsert(c.statement);
        EXPECT_EQ(insert.table, c.table);
        EXPECT_EQ(insert.values, c.values);
    }
}

TEST(ParseInsert, RefusesEverythingElse) {
    // Many entries sit one step from an accepted form: one semicolon may follow but not two, 1e3
    // is a number but 1e is not, and NULL is a value but NULLS is not.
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
    // Stops the test on a wrong count, because the indexing below would otherwise read past the
    // end.
    ASSERT_EQ(terms.size(), 3u);
    EXPECT_EQ(terms[0].column, "quibDatabaseHost");
    EXPECT_EQ(terms[0].value, "o'h");
    EXPECT_EQ(terms[2].value, "7");
    // Parentheses are optional, and a bare number is taken as well as a quoted text.
    EXPECT_EQ(parsePredicate("where a = 5 and b='x'").size(), 2u);
    // A blank predicate is valid and gives no terms, whereas a lone WHERE in the list below is
    // refused.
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
    // The canonical form writes types in capitals and separates with a comma and one blank, but
    // leaves the names' case alone.
    EXPECT_EQ(canonicalColumnList(columns), "jobId TEXT, weight REAL, n INTEGER, x NUMERIC");
    // Names clash regardless of case, as in "a TEXT, A TEXT". The vector's type is spelled out
    // because the list mixes literals with a std::string, which a plain braced list could not
    // deduce.
    for (const std::string& refused : std::vector<std::string>{
             "", "a", "a TEXT,", "a VARCHAR(10)", "a TEXT NOT NULL", "a TEXT, A TEXT", "1a TEXT",
             "a-b TEXT", "a TEXT); DROP TABLE t; --", std::string(65, 'a') + " TEXT",
             "rowid INTEGER", "a TEXT, OID TEXT", "_ROWID_ TEXT", "tolvproducerid INTEGER"}) {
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
    // The closing semicolon is required here, unlike in parseInsert.
    EXPECT_THROW(parseTableFile("CREATE TABLE a (x TEXT)"), SqlTextError);
    EXPECT_THROW(parseTableFile("CREATE TABLE a (x TEXT); DROP TABLE a;"), SqlTextError);
}

TEST(Reply, EscapesTextsAndReplacesWhatXmlCannotCarry) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Bytes that are not well-formed UTF-8 are replaced one for one: C0 AF and ED A0 80 make five
    // replacements, and the three bytes of U+FFFE make three. The control-byte input passes its
    // length of 4 because it contains a NUL, which would end a plain C string.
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

TEST(Reply, WritesTheTwoDocumentForms) {
    // A NULL and an empty text both become an empty cell element, so a reader of the reply cannot
    // tell them apart.
    EXPECT_EQ(
        resultSetReply(
            {{"a", ""}, {{std::string("1"), std::nullopt}, {std::string("<"), std::string("")}}}),
        "<reply "
        "xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>a</column><column/></rowMetaData>"
        "<row><cell>1</cell><cell/></row><row><cell>&lt;</cell><cell/></row></resultSet></reply>");
    // The inner error is recoverable and the outer is not; the expected text shows that each
    // element carries its own flag.
    const ServletError inner("Inner", "why \"so\"", true);
    EXPECT_EQ(
        exceptionReply(ServletError("Outer", "failed", inner)),
        "<reply xmlns=\"urn:tolv:reply\"><XMLException type=\"Outer\" source=\"Servlet\" "
        "isRecoverable=\"false\">"
        "<message>failed</message><cause type=\"Inner\" source=\"Servlet\" isRecoverable=\"true\">"
        "<message>why &quot;so&quot;</message></cause></XMLException></reply>");
}

TEST(ParseQuery, KeepsEveryPairInOrderAndDecodesIt) {
    // Both %20 and + decode to a blank and %2B to a plus, while the malformed escapes in "%zz%4"
    // stay as they are.
    const Parameters parameters =
        parseQuery("producerId=7&insert=a%20b&insert=a%20b&insert=c+d%2B&flag&=x&&bad=%zz%4");
    const auto inserts = parameters.equal_range("insert");
    std::vector<std::string> values;
    for (auto it = inserts.first; it != inserts.second; ++it)
        values.push_back(it->second);
    // The equal pairs both survive, which matters because one request may insert the same row
    // twice.
    EXPECT_EQ(values, (std::vector<std::string>{"a b", "a b", "c d+"}));
    EXPECT_EQ(parameters.find("producerId")->second, "7");
    EXPECT_EQ(parameters.find("flag")->second, "");
    EXPECT_EQ(parameters.find("")->second, "x");
    EXPECT_EQ(parameters.find("bad")->second, "%zz%4");
    // Three inserts, producerId, flag, the empty name and bad make seven; the gap between the two
    // ampersands adds no pair.
    EXPECT_EQ(parameters.size(), 7u);
    EXPECT_TRUE(parseQuery("").empty());
}

} // namespace
} // namespace vrk::servlet
