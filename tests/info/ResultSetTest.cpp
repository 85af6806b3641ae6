/*
 * Checks the in-memory result set and its column metadata: text output, cursor movement, cell
 * access by number and by name, copying, and the log records written on construction. Most tests
 * build a set through makeSet, step onto a row with next() and then read cells. Column numbers
 * start at 1, and a read that misses gives empty text or zero instead of throwing. The logging
 * test uses a fixture that captures one log4cpp category, which is process-wide state and so is
 * put back afterwards.
 */
#include <info/ResultSet>
#include <info/ResultSetMetaData>

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/StringQueueAppender.hh>

#include <climits>
#include <string>
#include <vector>

using vrk::info::ResultSet;
using vrk::info::ResultSetMetaData;

namespace {

using Row = std::vector<std::string>;

// Rows go in exactly as given, and several tests pass rows shorter or longer than the headers. The
// returned set still stands before its first row, so callers need next() before reading a cell.
ResultSet makeSet(const Row& headers, const std::vector<Row>& rows) {
    ResultSet set(headers);
    for (const auto& row : rows) {
        set.addRow(row);
    }
    return set;
}

// Collects the records written to the "ResultSetMetaData" category as "PRIORITY message".
class MetaDataLog : public ::testing::Test {
protected:
    // The appender takes ownership of the layout, so the plain new is not a leak. The appender
    // itself is added by reference, which leaves it owned by the fixture. Turning additivity off
    // keeps the records from also reaching the parent category's appenders.
    void SetUp() override {
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%p %m");
        appender.setLayout(layout);
        category.setAdditivity(false);
        category.setPriority(log4cpp::Priority::DEBUG);
        category.addAppender(appender);
    }
    // The category outlives the fixture, so the appender has to be detached before it is
    // destroyed, or later records would go to a dead object. NOTSET makes the category inherit its
    // priority again.
    void TearDown() override {
        category.removeAppender(&appender);
        category.setAdditivity(true);
        category.setPriority(log4cpp::Priority::NOTSET);
    }
    // Popping empties the queue, so a call returns just the records written since the previous
    // call, oldest first. The constructor test relies on this to tell one construction from the
    // next.
    std::vector<std::string> records() {
        std::vector<std::string> all;
        while (!appender.getQueue().empty()) {
            all.push_back(appender.popMessage());
        }
        return all;
    }

    log4cpp::Category& category = log4cpp::Category::getInstance("ResultSetMetaData");
    log4cpp::StringQueueAppender appender{"metadata-test"};
};

} // namespace

TEST_F(MetaDataLog, ConstructorsWriteTheirRecords) {
    const std::vector<std::string> defaultRecords = {"INFO Entering Default Constuctor",
                                                     "INFO Exiting Default Constuctor"};
    const std::vector<std::string> headerRecords = {"INFO Entering Constuctor",
                                                    "INFO Exiting Constuctor"};
    ResultSet empty;
    EXPECT_EQ(records(), defaultRecords);
    ResultSet named({"a", "b"});
    EXPECT_EQ(records(), headerRecords);
    ResultSetMetaData direct;
    EXPECT_EQ(records(), defaultRecords);

    // Nothing else logs.
    named.addRow({"1", "2"});
    named.next();
    named.getString(1);
    named.toString();
    ResultSet copy(named);
    copy = empty;
    named.getMetaData();
    // The queue was drained after the last constructor check, so a record found here must come
    // from the calls in between, copying and assignment included.
    EXPECT_TRUE(records().empty());
}

TEST(ResultSet, ToStringForms) {
    struct Case {
        const char* name;
        Row headers;
        std::vector<Row> rows;
        std::string expected;
    };
    // A line is "| ", then every shown cell followed by " | ", then a newline. The number of
    // headers decides how many cells are shown: {"p"} under X and Y gives "| p |  | ", while {"p",
    // "hidden"} under X alone gives "| p | ". With no headers a row still takes up a line.
    const std::vector<Case> cases = {
        {"no columns, no rows", {}, {}, "| \n"},
        {"headers only", {"X", "Y"}, {}, "| X | Y | \n"},
        {"two rows", {"X", "Y"}, {{"p", "q"}, {"r", "s"}}, "| X | Y | \n| p | q | \n| r | s | \n"},
        {"no columns, two rows", {}, {{"a"}, {"b"}}, "| \n| \n| \n"},
        {"extra cells hidden", {"X"}, {{"p", "hidden"}}, "| X | \n| p | \n"},
        {"short row shows empty cells", {"X", "Y"}, {{"p"}}, "| X | Y | \n| p |  | \n"},
        {"cells neither padded nor escaped", {"a b"}, {{"| x\n"}}, "| a b | \n| | x\n | \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeSet(c.headers, c.rows).toString(), c.expected);
    }
    EXPECT_EQ(ResultSet().toString(), "| \n");
}

// A failed next() on an empty set must not move the cursor. If it did, the row added afterwards
// would be skipped.
TEST(ResultSet, CursorStaysBeforeFirstRowOfEmptySet) {
    ResultSet set({"X"});
    EXPECT_FALSE(set.next());
    EXPECT_FALSE(set.next());
    set.addRow({"late"});
    ASSERT_TRUE(set.next());
    EXPECT_EQ(set.getString(1), "late");
}

TEST(ResultSet, CursorStopsOnLastRow) {
    ResultSet set = makeSet({"X", "Y"}, {{"p", "q"}, {"r", "s"}});
    ASSERT_TRUE(set.next());
    EXPECT_EQ(set.getString(1), "p");
    EXPECT_EQ(set.getString(2), "q");
    ASSERT_TRUE(set.next());
    // Running off the end leaves the cursor on the last row however often next() is called, so "r"
    // and "s" stay readable and a row appended later is the next one reached.
    EXPECT_FALSE(set.next());
    EXPECT_FALSE(set.next());
    EXPECT_EQ(set.getString(1), "r");
    EXPECT_EQ(set.getString("Y"), "s");

    set.addRow({"t", "u"});
    ASSERT_TRUE(set.next());
    EXPECT_EQ(set.getString(1), "t");
}

// The text starts from the first row even though the cursor is already on it, and the following
// next() still lands on "2", so printing neither uses nor moves the cursor.
TEST(ResultSet, ToStringLeavesTheCursor) {
    ResultSet set = makeSet({"X"}, {{"1"}, {"2"}, {"3"}});
    ASSERT_TRUE(set.next());
    const std::string text = set.toString();
    EXPECT_EQ(text, "| X | \n| 1 | \n| 2 | \n| 3 | \n");
    EXPECT_EQ(set.getString(1), "1");
    ASSERT_TRUE(set.next());
    EXPECT_EQ(set.getString(1), "2");
}

TEST(ResultSet, GetIntReadsAsAtoi) {
    struct Case {
        const char* cell;
        int expected;
    };
    // Leading white space and one sign are accepted, then digits are read up to the first other
    // character: "-17abc" gives -17 and "0x10" stops at the x with 0. Values too large for an int
    // stop at INT_MAX or INT_MIN, a result the C standard does not promise for atoi itself.
    const Case cases[] = {
        {"42", 42},      {"-17abc", -17},  {"+5", 5},           {"  \t\n 8", 8},
        {"12 34", 12},   {"0x10", 0},      {"abc", 0},          {"", 0},
        {"-", 0},        {"- 3", 0},       {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("cell \"") + c.cell + "\"");
        ResultSet set = makeSet({"n"}, {{c.cell}});
        ASSERT_TRUE(set.next());
        EXPECT_EQ(set.getInt(1), c.expected);
        EXPECT_EQ(set.getInt("n"), c.expected);
    }
}

TEST(ResultSet, NamesAreExactAndRepeatsMapToLastOccurrence) {
    ResultSet set = makeSet({"id", "name", "id"}, {{"1", "x", "3"}});
    ASSERT_TRUE(set.next());
    const ResultSetMetaData meta = set.getMetaData();
    EXPECT_EQ(meta.getColumnCount(), 3);
    // Of the two "id" columns, 1 and 3, the later one wins, so reading by name gives "3" and the
    // "1" can be reached by number alone. An unknown name, or one in different case, maps to 0,
    // which is no valid column.
    EXPECT_EQ(meta.getColumnNumber("id"), 3);
    EXPECT_EQ(meta.getColumnNumber("name"), 2);
    EXPECT_EQ(meta.getColumnNumber("Name"), 0);
    EXPECT_EQ(meta.getColumnNumber("missing"), 0);
    EXPECT_EQ(set.getString("id"), "3");
    EXPECT_EQ(set.getInt("id"), 3);
    EXPECT_EQ(set.getString("NAME"), "");
    EXPECT_EQ(set.toString(), "| id | name | id | \n| 1 | x | 3 | \n");
}

TEST(ResultSetMetaData, ColumnNamesByNumber) {
    const ResultSetMetaData meta({"a", "b"});
    struct Case {
        int number;
        const char* expected;
    };
    // Number 0 has a text of its own, even when there are no columns, while other numbers outside
    // the range give "". INT_MIN matters because subtracting 1 from it before checking the range
    // would overflow.
    const Case cases[] = {{0, "No Header"}, {1, "a"}, {2, "b"}, {3, ""}, {-1, ""}, {INT_MIN, ""},
                          {INT_MAX, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(meta.getColumnName(c.number), c.expected);
    }
    const ResultSetMetaData none;
    EXPECT_EQ(none.getColumnCount(), 0);
    EXPECT_EQ(none.getColumnName(0), "No Header");
    EXPECT_EQ(none.getColumnName(1), "");
}

TEST(ResultSet, AccessOffTheRowGivesEmptyTextAndZero) {
    // There are three headers but two cells, so column 3 exists by name and yet lies past the end
    // of the row. Reading it as 3 or as "Z" must give empty text.
    ResultSet set = makeSet({"X", "Y", "Z"}, {{"7", "8"}});
    struct Case {
        const char* name;
        int column;
    };
    const Case offRow[] = {{"column 0", 0},     {"negative", -1},      {"past the row", 3},
                           {"past all", 99},    {"INT_MIN", INT_MIN},  {"INT_MAX", INT_MAX}};

    SCOPED_TRACE("before the first row");
    EXPECT_EQ(set.getString(1), "");
    EXPECT_EQ(set.getInt(1), 0);
    EXPECT_EQ(set.getString("X"), "");

    ASSERT_TRUE(set.next());
    for (const auto& c : offRow) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set.getString(c.column), "");
        EXPECT_EQ(set.getInt(c.column), 0);
    }
    EXPECT_EQ(set.getString("unknown"), "");
    EXPECT_EQ(set.getInt("unknown"), 0);
    EXPECT_EQ(set.getString("Z"), "");
    // A good read after the misses shows that they left the cursor on its row.
    EXPECT_EQ(set.getInt(2), 8);

    ResultSet empty;
    EXPECT_FALSE(empty.next());
    EXPECT_EQ(empty.getString(1), "");
    EXPECT_EQ(empty.getInt(0), 0);
}

TEST(ResultSet, CopiesAreIndependentAndKeepTheCursor) {
    ResultSet original = makeSet({"X"}, {{"a"}, {"b"}});
    ASSERT_TRUE(original.next());

    ResultSet copy(original);
    EXPECT_EQ(copy.getString(1), "a");
    // From here the two sets must part: the copy gains a row and moves on to "b", while the
    // original stays on "a" with two rows.
    copy.addRow({"c"});
    ASSERT_TRUE(copy.next());
    EXPECT_EQ(copy.getString(1), "b");
    EXPECT_EQ(original.getString(1), "a");
    EXPECT_EQ(original.toString(), "| X | \n| a | \n| b | \n");

    ResultSet assigned;
    assigned = copy;
    // Assignment carries the cursor along with the rows, so "b" is readable without calling
    // next().
    EXPECT_EQ(assigned.getString(1), "b");
    EXPECT_EQ(assigned.toString(), copy.toString());
    EXPECT_EQ(assigned.getMetaData().getColumnName(1), "X");
}
