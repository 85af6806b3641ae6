// The monitor's queue of rows and its reading of failures, in-process.
#include "PendingRows.h"
#include "SendFailure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Tests PendingRows, the queue between making rows and sending them, and classifyFailure, which
// sorts a failed send by its text. Rows enter by push, keep or pushFront; a sender looks at a
// batch from the front with frontBatch and removes it with pop only afterwards. drain follows that
// same cycle to show the queue's whole order. The batches, the request size they are measured by,
// and the count of dropped rows are checked with worked numbers.
std::vector<std::string> drain(PendingRows& rows) {
    std::vector<std::string> out;
    while (!rows.empty()) {
        const std::vector<std::string> batch = rows.frontBatch(1 << 20, 1000);
        out.insert(out.end(), batch.begin(), batch.end());
        rows.pop(batch.size());
    }
    return out;
}

TEST(PendingRowsTest, KeepsTheNewestRowsAndCountsTheRest) {
    PendingRows rows(3);
    rows.keep(RowTable::Info, "start");
    for (const char* row : {"b1", "b2", "b3", "b4", "b5"}) {
        rows.push(RowTable::Messages, row);
    }
    rows.keep(RowTable::Info, "end");
    rows.pushFront(RowTable::Info, "again");
    // Five pushed rows against a capacity of 3 lose the two oldest, b1 and b2, although "start"
    // stands ahead of them. Taking the count resets it.
    EXPECT_EQ(rows.takeDropped(), 2u);
    EXPECT_EQ(rows.takeDropped(), 0u) << "counted once";
    EXPECT_THAT(drain(rows), ElementsAre("again", "start", "b3", "b4", "b5", "end"))
        << "kept rows never fall out and do not count against the capacity";
}

TEST(PendingRowsTest, TakenRowsMakeRoomAgain) {
    PendingRows rows(2);
    rows.push(RowTable::Messages, "a");
    rows.push(RowTable::Messages, "b");
    rows.pop(1);
    // Popping "a" left only "b", so "c" fits within the capacity of 2. The "d" that follows pushes
    // out "b", the one row counted.
    rows.push(RowTable::Messages, "c");
    EXPECT_EQ(rows.takeDropped(), 0u);
    rows.push(RowTable::Messages, "d");
    EXPECT_EQ(rows.takeDropped(), 1u);
    EXPECT_THAT(drain(rows), ElementsAre("c", "d"));

    // With no capacity a pushed row is dropped at once, yet still counted.
    PendingRows none(0);
    none.push(RowTable::Messages, "x");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.takeDropped(), 1u);
}

TEST(PendingRowsTest, ABatchHoldsRowsOfOneTableWithinItsBounds) {
    const std::string row(100, 'a'); // 108 request bytes
    struct Case {
        const char* name;
        std::size_t maxBytes;
        std::size_t maxRows;
        std::vector<std::size_t> batches;
    };
    // The queue holds one Info row, four Messages rows and one Info row, and a batch stops where
    // the table changes. The byte bound is inclusive: two rows of 108 fill 216 exactly, and a
    // third would make 324. A row above the bound must still go, or it would block the queue for
    // good.
    const Case cases[] = {
        {"all of a table in one", 1 << 20, 1000, {1, 4, 1}},
        {"by bytes", 2 * 108, 1000, {1, 2, 2, 1}},
        {"by rows", 1 << 20, 3, {1, 3, 1, 1}},
        {"a row larger than the bound goes alone", 10, 1000, {1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingRows rows;
        rows.keep(RowTable::Info, row);
        for (int i = 0; i < 4; ++i) {
            rows.push(RowTable::Messages, row);
        }
        rows.keep(RowTable::Info, row);
        std::vector<std::size_t> sizes;
        std::vector<RowTable> tables;
        // Six rows need at most six batches; the limit of 20 ends the loop should a batch come
        // back empty and pop nothing.
        while (!rows.empty() && sizes.size() < 20) {
            tables.push_back(rows.frontTable());
            sizes.push_back(rows.frontBatch(c.maxBytes, c.maxRows).size());
            rows.pop(sizes.back());
        }
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(tables.front(), RowTable::Info);
        EXPECT_EQ(tables.back(), RowTable::Info);
    }
}

TEST(PendingRowsTest, RequestBytesCountEscapedBytes) {
    EXPECT_EQ(requestBytes(""), 8u);
    EXPECT_EQ(requestBytes("aZ9-._~"), 8u + 7);
    // Letters count one byte each, while the space, the quote and the byte 0xff count three each
    // as percent escapes: 11 on top of the fixed 8.
    EXPECT_EQ(requestBytes("a b'\xff"), 8u + 1 + 3 + 1 + 3 + 3);
}

TEST(SendFailureTest, TellsAnUnknownProducerFromAServletOutOfReach) {
    const std::string unknown = "Cannot get producer info for producerURL/producerId: ";
    struct Case {
        std::string text;
        SendFailure expected;
    };
    // The marker decides before the status does: a 400 that carries it is UnknownProducer, a 400
    // without it is Refused. A status is also found deeper in a chain, below "Caused by:". Of the
    // statuses here, 414 is TooLarge, 429 and the 5xx are Unreachable, and the rest are Refused.
    const std::vector<Case> cases = {
        {"HTTP status 400: <exception><message>Cannot insert: Caused by: " + unknown +
             "12 (unknown, withdrawn or expired)</message></exception>",
         SendFailure::UnknownProducer},
        {"Cannot get Status Caused by: " + unknown + "12", SendFailure::UnknownProducer},
        {"Problem with request/response in connect\n Caused by:\n Connection refused",
         SendFailure::Unreachable},
        {"the deadline for this process's requests has passed", SendFailure::Unreachable},
        {"HTTP status 503: <exception>database locked</exception>", SendFailure::Unreachable},
        {"HTTP status 500", SendFailure::Unreachable},
        {"HTTP status 429: slow down", SendFailure::Unreachable},
        {"HTTP status 414: <exception>too long</exception>", SendFailure::TooLarge},
        {"Problem with request/response in connect\n Caused by:\n HTTP status 414", SendFailure::TooLarge},
        {"Problem with request/response in connect\n Caused by:\n HTTP status 502", SendFailure::Unreachable},
        {"HTTP status 400: <exception>Cannot insert row: predicate</exception>", SendFailure::Refused},
        {"HTTP status 200: <exception>refused</exception>", SendFailure::Refused},
        {"HTTP status 404", SendFailure::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classifyFailure(c.text, unknown), c.expected);
    }
    // A plain search finds an empty string in every text, so without its own rule an empty marker
    // would turn each failure into UnknownProducer.
    EXPECT_EQ(classifyFailure("HTTP status 400: x", ""), SendFailure::Refused)
        << "an empty marker matches nothing";
}

} // namespace
