// A client query under its bounds, in-process on an SQLite database: what it
// may read and call, the functions that look at the deadline (compared with
// SQLite's own), and the bounds on time, reply size and memory.
#include "reply/Reply.h"
#include "sqlite/Sqlite.h"
#include "sqlite/SqliteQuery.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vrk::servlet {
namespace {

// Before SQLite is first used in this process.
const bool memoryBounded = installQueryMemoryBound();

using namespace std::chrono_literals;

// Reads the cells of a result-set document (enough for these tests: cells
// without markup inside).
std::vector<std::string> cells(const std::string& document) {
    std::vector<std::string> out;
    // "<cell" finds both forms of the element, so the seven characters at the match decide which
    // one it is.
    for (std::size_t at = 0; (at = document.find("<cell", at)) != std::string::npos;) {
        if (document.compare(at, 7, "<cell/>") == 0) {
            // An empty element still takes its place in the list, so sizes and positions stay
            // right, but NULL and '' both read as an empty string here.
            out.emplace_back();
            at += 7;
            continue;
        }
        const std::size_t start = document.find('>', at) + 1;
        const std::size_t end = document.find("</cell>", start);
        out.push_back(document.substr(start, end - start));
        // The search can go on from the closing tag itself, since "</cell>" does not contain
        // "<cell".
        at = end;
    }
    return out;
}

// Gives each test two in-memory databases. The bounded queries run on db, where t is the readable
// table and tolv_producer the one that must stay hidden; reference takes no bounds, so builtIn
// answers with SQLite's own functions. run returns the reply document, and refusal turns an
// expected error into its message.
class QueryTest : public ::testing::Test {
protected:
    QueryTest() : db(openConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        executeScript(db.get(),
                      "CREATE TABLE t (a TEXT, b INTEGER);"
                      "INSERT INTO t VALUES ('x', 1), ('y', 2);"
                      "CREATE TABLE tolv_producer (id INTEGER, predicate TEXT);"
                      "INSERT INTO tolv_producer VALUES (1, 'WHERE (secret=''s'')');");
    }

    std::string run(const std::string& select, const QueryLimits& limits = QueryLimits()) {
        // The callback names the tables a query may read. It compares without regard to ASCII
        // case, because SQLite finds T and t as the same table.
        return runBoundedQuery(db.get(), select, limits,
                               [](const std::string& table) { return equalsNoCase(table, "t"); });
    }

    // The message of the refusal, or "" when the query ran.
    std::string refusal(const std::string& select, const QueryLimits& limits = QueryLimits()) {
        try {
            run(select, limits);
            return "";
        } catch (const ServletError& e) {
            // Checks the type for every refusal in these tests, so the callers need to compare
            // only the message. An exception that is not a ServletError passes through and fails
            // the test.
            EXPECT_EQ(e.levels().front().type, "QueryException");
            return e.what();
        }
    }

    // The first cell the built-in SQLite functions answer for `select`.
    std::string builtIn(const std::string& select) {
        Statement statement(reference.get(), select);
        // A NULL and a missing row get different texts, so neither can be mistaken for an empty
        // string.
        return statement.step() ? statement.text(0).value_or("NULL") : "no row";
    }

    static bool equalsNoCase(const std::string& a, const std::string& b) {
        return sqlite3_stricmp(a.c_str(), b.c_str()) == 0;
    }

    Connection db;
    Connection reference = openConnection(":memory:", SQLITE_OPEN_READWRITE);
};

TEST_F(QueryTest, ReadsOnlyThePublishedTablesAndCallsOnlyListedFunctions) {
    EXPECT_EQ(cells(run("SELECT a, b FROM t ORDER BY b")),
              (std::vector<std::string>{"x", "1", "y", "2"}));
    const std::vector<std::pair<const char*, const char*>> allowed = {
        {"SELECT count(*), group_concat(a, '+'), max(b) FROM t", "2"},
        {"SELECT upper(substr(a, 1, 1)) || printf('%03d', b) FROM t WHERE b = 2", "Y002"},
        {"SELECT date('2026-12-23', '+1 day')", "2026-12-24"},
        {"SELECT json_extract('{\"k\":[5,6]}', '$.k[1]')", "6"},
        {"SELECT '{\"k\":7}' ->> 'k'", "7"},
        {"SELECT row_number() OVER (ORDER BY b) FROM t", "1"},
        {"WITH c(n) AS (SELECT 1) SELECT n FROM c", "1"},
    };
    for (const auto& [select, first] : allowed) {
        SCOPED_TRACE(select);
        const auto got = cells(run(select));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), first);
    }
    // A query that reads a column of a hidden table is refused with the table's name, while
    // count(*) reads no column and gets only the plain "not authorized".
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"SELECT * FROM tolv_producer", "access to tolv_producer"},
        {"SELECT count(*) FROM tolv_producer", "not authorized"},
        {"SELECT count(*) FROM sqlite_schema", "not authorized"},
        {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM tolv_producer WHERE id = 1)",
         "access to tolv_producer"},
        {"SELECT sql FROM sqlite_schema", "access to sqlite_"},
        {"SELECT sql FROM temp.sqlite_master", "access to temp.sqlite_temp_master"},
        {"WITH c(x) AS (SELECT id FROM tolv_producer) SELECT x FROM c", "access to tolv_producer"},
        {"SELECT name FROM pragma_table_info('tolv_producer')", "not authorized"},
        {"SELECT fts3_tokenizer('simple')", "not authorized to use function: fts3_tokenizer"},
        {"SELECT rtreenode(2, x'00')", "not authorized to use function: rtreenode"},
        {"SELECT sqlite_version()", "not authorized to use function: sqlite_version"},
        {"SELECT load_extension('x')", "not authorized to use function: load_extension"},
        {"SELECT changes()", "not authorized to use function: changes"},
        {"SELECT a FROM t WHERE a REGEXP 'x'", "no such function: REGEXP"},
        {"DELETE FROM t", "not authorized"},
        {"SELECT 1; SELECT 2", "only one statement may be executed"},
    };
    for (const auto& [select, message] : refused) {
        SCOPED_TRACE(select);
        // rfind with position 0 matches only at the start, so the expected texts are prefixes and
        // the rest of SQLite's message, such as a column name, is left open.
        EXPECT_EQ(refusal(select).rfind(message, 0), 0u) << refusal(select);
    }
    // What the parser and code generator recurse through is bounded.
    const auto chain = [](const std::string& first, const std::string& next, int count) {
        // count is the number of terms, not of joins: chain("1", "+1", 3) gives 1+1+1.
        std::string out = first;
        for (int i = 1; i < count; ++i)
            out += next;
        return out;
    };
    // Each chain goes just past its bound. 101 ones make 100 nested additions over a leaf, a tree
    // of depth 101 where 100 is allowed, and 51 SELECTs follow the 50 that are accepted below.
    const std::vector<std::pair<std::string, std::string>> tooDeep = {
        {"SELECT " + chain("1", "+1", 101), "Expression tree is too large (maximum depth 100)"},
        {"SELECT 1 WHERE " + chain("0", " OR 0", 101), "Expression tree is too large"},
        {"SELECT a FROM t WHERE " + chain("a='0'", " AND a='1'", 101),
         "Expression tree is too large"},
        {chain("SELECT 1", " UNION ALL SELECT 1", 51), "too many terms in compound SELECT"},
        {"SELECT '" + std::string(100000, 'x') + "'", "statement too long"},
    };
    // Inside the bounds the same shapes must still run: ninety ones add up to 90, and fifty
    // SELECTs return fifty rows.
    EXPECT_EQ(cells(run("SELECT " + chain("1", "+1", 90))), std::vector<std::string>{"90"});
    EXPECT_EQ(cells(run(chain("SELECT 1", " UNION ALL SELECT 1", 50))).size(), 50u);
    for (const auto& [select, message] : tooDeep) {
        SCOPED_TRACE(select);
        EXPECT_EQ(refusal(select).rfind(message, 0), 0u) << refusal(select);
    }
    // The connection is itself again afterwards.
    EXPECT_EQ(Statement(db.get(), "SELECT count(*) FROM tolv_producer").step(), true);
    // Passing -1 reads the limit without changing it. The value is SQLite's default, so a limit
    // lowered for a client query must have been put back, even after the refusals above.
    EXPECT_EQ(sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, -1), 1000000000);
}

TEST_F(QueryTest, BoundedFunctionsAnswerAsSqlitesOwn) {
    // Several cases tell characters from bytes. instr('héllo', 'l') is 3 although é takes two
    // bytes, while the two blobs are searched by bytes and give 5. '_' and '?' must each take a
    // whole Ä or é, and case folding stops at ASCII, so 'Äb' LIKE 'äb' is 0. The others cover
    // NULL, numbers used as text, empty search strings and a set without its closing bracket.
    const std::vector<std::string> expressions = {
        "'abc' LIKE 'a%'", "'ABC' LIKE 'a_c'", "'abc' LIKE 'A%C%'", "'ab' LIKE 'a_c'",
        "'a%c' LIKE 'a!%c' ESCAPE '!'", "'abc' LIKE 'a!%c' ESCAPE '!'", "'' LIKE '%'",
        "'Äb' LIKE 'äb'", "'Äb' LIKE '_b'", "'mississippi' LIKE '%iss%ppi'", "NULL LIKE 'a'",
        "'a' LIKE NULL", "'x' LIKE '%%%'", "'xy' LIKE '%y%x'",
        "'abc' GLOB 'a*'", "'abc' GLOB 'A*'", "'abc' GLOB 'a?c'", "'abc' GLOB '[a-c]b[^x]'",
        "'a]' GLOB 'a[]]'", "'a-' GLOB 'a[x-]'", "'ab' GLOB 'a[b'", "'éa' GLOB '?a'",
        "'abcabc' GLOB '*c*c'",
        "instr('hello', 'l')", "instr('héllo', 'l')", "instr('abc', '')", "instr('abc', 'x')",
        "instr(x'0102c3a90a', x'0a')", "instr(NULL, 'a')", "instr(12345, 34)",
        "replace('a.b.c', '.', '::')", "replace('aaa', 'aa', 'b')", "replace('abc', '', 'x')",
        "replace(NULL, 'a', 'b')", "replace(1.5, '.', ',')",
        "trim('xxhixx', 'x')", "ltrim('xyhiyx', 'yx')", "rtrim('héé', 'é')", "trim('abc', '')",
        "trim(NULL, 'a')",
    };
    for (const auto& expression : expressions) {
        SCOPED_TRACE(expression);
        // The reply writes NULL and '' alike, so coalesce gives NULL a visible text before the
        // comparison.
        const std::string ours = cells(run("SELECT coalesce(" + expression + ", 'NULL')")).at(0);
        EXPECT_EQ(ours, builtIn("SELECT coalesce(" + expression + ", 'NULL')"));
    }
    EXPECT_EQ(refusal("SELECT 'a' LIKE 'a' ESCAPE 'xy'"),
              "ESCAPE expression must be a single character");
    // 1001 characters are too many for a pattern, while the patterns of 992 characters in the next
    // test are accepted and run until the deadline.
    EXPECT_EQ(refusal("SELECT 'a' LIKE '" + std::string(1001, '%') + "'"),
              "LIKE or GLOB pattern too complex");
}

TEST_F(QueryTest, NoQueryRunsPastItsDeadline) {
    QueryLimits limits;
    limits.timeoutMilliseconds = 200;
    // Builds 500000 letters inside the query, because a literal of that size would be refused as
    // too long a statement.
    const std::string longText = "(SELECT replace(zeroblob(500000), x'00', 'a'))";
    // Backtracking over many "%" took SQLite's own LIKE hours on this; the
    // bounded one answers at once.
    const std::string manyPercents = [] {
        std::string pattern;
        for (int i = 0; i < 150; ++i)
            pattern += "%a";
        return pattern + "%b";
    }();
    for (const auto& select : {"SELECT " + longText + " LIKE '" + manyPercents + "'",
                               "SELECT " + longText + " GLOB '" + manyPercents + "'"}) {
        const auto started = std::chrono::steady_clock::now();
        // The text has no b, so the answer is 0. The query must reach it within the 200 ms; a
        // refusal at the deadline would throw out of run and fail the test.
        EXPECT_EQ(cells(run(select, limits)), std::vector<std::string>{"0"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    }
    const std::string megabyte = "(SELECT replace(zeroblob(1000000), x'00', 'a'))";
    // max() of 100 calls, in each of 20 rows.
    const auto manyCalls = [](const std::string& call) {
        // With more than one argument max() is the scalar function, so it does not fold the rows
        // into one: the query asks for 100 calls in each of 20 rows, 2000 in all.
        std::string calls = "max(" + call;
        for (int i = 1; i < 100; ++i)
            calls += ", " + call;
        return calls + ") FROM v, (SELECT 1 FROM (VALUES (1), (2), (3), (4), (5), (6), (7), (8), "
                       "(9), (10), (11), (12), (13), (14), (15), (16), (17), (18), (19), (20)))";
    };
    // The longest pattern that must be tried at every place of the text.
    const std::string oneStar = std::string(990, 'a') + "b";
    // The searches are chosen to fail as late as possible. Against a text of only a, the LIKE and
    // GLOB patterns match 990 letters at nearly every one of 500000 places before the b fails,
    // close to 500 million comparisons. The needle of instr and replace is 250000 letters and a b,
    // so tried place by place it costs far more still. The recursive query never ends by itself.
    const std::vector<std::string> slow = {
        "SELECT " + longText + " LIKE '%" + oneStar + "'",
        "SELECT " + longText + " GLOB '*" + oneStar + "'",
        "SELECT instr(" + longText + ", substr(" + longText + ", 1, 250000) || 'b')",
        "SELECT replace(" + longText + ", substr(" + longText + ", 1, 250000) || 'b', '')",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
        // Much work within one row, one function call at a time: the deadline is asked as
        // each call allocates its result.
        "WITH v(x) AS (SELECT " + megabyte + ") SELECT " + manyCalls("length(upper(x))"),
        "WITH v(x) AS (SELECT " + megabyte + ") SELECT " + manyCalls("length(lower(x))"),
        "WITH v(x) AS (SELECT '[\"' || " + longText + " || '\"]') SELECT " +
            manyCalls("json_array_length(json(x))"),
    };
    for (const auto& select : slow) {
        SCOPED_TRACE(select.substr(0, 120));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(refusal(select, limits), "the query ran longer than 200 ms");
        // the bound, with a wide margin for a loaded machine
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    }
}

TEST_F(QueryTest, TheDeadlineStopsTheWorkOfOneRowBetweenTwoFunctionCalls) {
    // 100 calls over a megabyte each in one row, 3 steps a call: the progress handler (every
    // 1000 steps) looks after some 330 megabytes of work, a quarter of a second on a fast machine
    // and much longer on a slow one, far past a deadline of 20 ms. A call that allocates past
    // the deadline fails at once.
    QueryLimits limits;
    limits.timeoutMilliseconds = 20;
    const std::string megabyte = "(SELECT replace(zeroblob(1000000), x'00', 'a'))";
    for (const std::string call : {"length(upper(x))", "length(lower(x))"}) {
        SCOPED_TRACE(call);
        std::string calls = call;
        for (int i = 1; i < 100; ++i)
            calls += ", " + call;
        // Three rows of 100 calls at 3 steps each are about 900 steps, so the progress handler
        // hardly gets a look before the work is done. The check made on allocation has to stop
        // this query.
        const std::string select = "WITH v(x) AS (SELECT " + megabyte + ") SELECT max(" + calls +
                                   ") FROM v, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)";
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(refusal(select, limits), "the query ran longer than 20 ms");
        // This margin is tight on purpose: waiting for the progress handler would take about 250
        // ms by the estimate above, so a pass shows that the query was stopped between calls.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
    }
}

TEST_F(QueryTest, EveryCellIsChargedItsEscapedSizeBeforeTheReplyGrows) {
    // 300 rows of three cells give the 900 counted below. '<&>' is three characters in the
    // database but thirteen in the reply, &lt;&amp;&gt;, so charging the raw size would come out
    // too low.
    const std::string wide = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                             "LIMIT 300) SELECT NULL, '', '<&>' FROM c";
    const std::string document = run(wide);
    EXPECT_EQ(cells(document).size(), 900u);
    QueryLimits limits;
    // The bound is inclusive: a document of exactly this many bytes is returned whole, and one
    // byte less refuses it.
    limits.maxReplyBytes = document.size();
    EXPECT_EQ(run(wide, limits), document);
    limits.maxReplyBytes = document.size() - 1;
    EXPECT_EQ(refusal(wide, limits),
              "the query returns more than " + std::to_string(limits.maxReplyBytes) + " bytes");
    // A single value has a bound of its own. zeroblob(1000000) is accepted in the tests above,
    // while twice that fails with SQLite's length error, long before the connection's usual limit
    // of 1000000000.
    EXPECT_EQ(refusal("SELECT zeroblob(2000000)"), "string or blob too big");
    // SQLite's default would allow 2000 columns, so the refusal of 1000 comes from a lower limit
    // set for client queries.
    EXPECT_EQ(refusal("SELECT " + [] {
                  std::string columns = "1";
                  for (int i = 1; i < 1000; ++i)
                      columns += ", 1";
                  return columns;
              }()),
              "too many columns in result set");
}

TEST_F(QueryTest, PeakMemoryStaysUnderThreeTimesTheReplyBound) {
    // Goes no further without the memory bound, since the refusals and peaks below depend on it.
    ASSERT_TRUE(memoryBounded);
    const QueryLimits limits;
    const auto bound = static_cast<sqlite3_int64>(3 * limits.maxReplyBytes);
    // Each query would need much memory in a different place: 150 values of 1 MB in one row; 4.5
    // GB spread over 5000 rows; 200 MB of hex text, two digits a byte, that a sort must take in
    // before its first row comes out; and one aggregate that grows towards 8 MB.
    const std::vector<std::pair<std::string, std::string>> heavy = {
        {"one row of many large values",
         "SELECT " + [] {
             std::string columns = "randomblob(1000000)";
             for (int i = 1; i < 150; ++i)
                 columns += ", randomblob(1000000)";
             return columns;
         }()},
        {"many rows of large values",
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000) "
         "SELECT randomblob(900000) FROM c"},
        {"a large sort", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                         "LIMIT 200) SELECT hex(randomblob(500000)) AS h FROM c ORDER BY h"},
        {"a long aggregate", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                             "LIMIT 100) SELECT group_concat(hex(randomblob(40000))) FROM c"},
    };
    for (const auto& [name, select] : heavy) {
        SCOPED_TRACE(name);
        const sqlite3_int64 before = sqlite3_memory_used();
        // The argument 1 resets the high-water mark to the present use, so the peak read below
        // belongs to this query and not to an earlier one. Subtracting before takes out what the
        // open connections already hold.
        sqlite3_memory_highwater(1);
        EXPECT_NE(refusal(select), "");
        // SQLite's counter does not see the reply, which is a std::string, so the reply is added
        // at its largest allowed size. That leaves SQLite itself less than two reply bounds.
        EXPECT_LT(sqlite3_memory_highwater(0) - before + static_cast<sqlite3_int64>(limits.maxReplyBytes),
                  bound);
    }
    // SQLite computes all 150 values of a row before it hands the row over, so this query meets
    // the memory bound before a cell can be charged to the reply.
    EXPECT_EQ(refusal(heavy[0].second),
              "the query needs more than " + std::to_string(limits.maxMemoryBytes) +
                  " bytes of memory");
}

} // namespace
} // namespace vrk::servlet
