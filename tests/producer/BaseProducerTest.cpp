// The producer core: local buffer, termination interval, status, queries, connection value.
#include "ProducerFixture.h"

#include <info/ProducerConnection>

#include <gmock/gmock.h>

#include <climits>

namespace tolv::test {
namespace {

using log4cpp::Priority;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using vrk::info::ProducerConnection;
using vrk::info::ResultSet;

// The values are read from a copy, so this covers copying as well as the text form.
TEST(ProducerConnectionTest, TextNamesServletAndId) {
  const ProducerConnection connection("S", 7);
  const ProducerConnection copy = connection;
  EXPECT_EQ(copy.toString(), "producerServlet:S ConnectionId:7");
  EXPECT_EQ(copy.getProducerServlet(), "S");
  EXPECT_EQ(copy.getConnectionId(), 7);
}

// Without a buffer the size is 0 and the position is -1, which stands for no waiting row. The 12
// is the connection id from the registration, and it comes back as producerId in the requests
// checked below.
TEST_F(ProducerTest, NewProducerHasNoLocalBuffer) {
  auto producer = registered();
  EXPECT_EQ(producer->getLocalBufferSize(), 0);
  EXPECT_EQ(producer->getLocalBufferPos(), -1);
  EXPECT_EQ(producer->getProducerConnection().toString(),
            "producerServlet:" + server.url("/servlet") + " ConnectionId:12");
  producer->setValidate(true);
  EXPECT_TRUE(producer->getValidate());
  producer->setValidate(false);
  EXPECT_FALSE(producer->getValidate());
}

// The position is the index of the last waiting row, so two rows give 1. The third insert finds
// the buffer full and sends the waiting rows and its own in one request, in insertion order. A
// buffer of n therefore sends n + 1 rows at a time.
TEST_F(ProducerTest, BufferOfTwoSendsThreeRowsWithTheThirdInsert) {
  auto producer = registered();
  producer->setLocalBufferSize(2);
  const std::size_t before = server.requestCount();
  producer->insert("r1");
  producer->insert("r2");
  EXPECT_EQ(server.requestCount(), before);
  EXPECT_EQ(producer->getLocalBufferPos(), 1);
  producer->insert("r3");
  ASSERT_EQ(server.requestCount(), before + 1);
  EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12"), Pair("insert", "r1"),
                                                Pair("insert", "r2"), Pair("insert", "r3")));
  EXPECT_EQ(producer->getLocalBufferPos(), -1);
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "transmit response: inserted"));
}

TEST_F(ProducerTest, ResizingFlushesTheOldBufferFirst) {
  auto producer = registered();
  std::size_t before = server.requestCount();
  producer->setLocalBufferSize(2);
  EXPECT_EQ(server.requestCount(), before) << "growing from no buffer sends nothing";

  producer->insert("waiting");
  // The waiting row must go out before the buffer is replaced, or it would be lost. The new buffer
  // then starts empty at -1.
  producer->setLocalBufferSize(5);
  ASSERT_EQ(server.requestCount(), before + 1);
  EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12"), Pair("insert", "waiting")));
  EXPECT_EQ(producer->getLocalBufferSize(), 5);
  EXPECT_EQ(producer->getLocalBufferPos(), -1);

  for (int i = 0; i < 5; ++i) producer->insert("row" + std::to_string(i));
  EXPECT_EQ(server.requestCount(), before + 1);
  producer->insert("row5");
  // Five rows fill the new buffer without a request and the sixth sends them: one producerId and
  // six insert parameters make seven.
  EXPECT_EQ(paramsOf(server.lastRequest()).size(), 7u);
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "entering setLocalBufferSize to:5"));
}

// Giving up a buffer of 3 sends a request even when no row is waiting, so it carries no insert
// parameter. Setting a size when there was no buffer before sends nothing, as the previous test
// shows.
TEST_F(ProducerTest, EmptyBufferResizeSendsProducerIdAlone) {
  auto producer = registered();
  producer->setLocalBufferSize(3);
  producer->setLocalBufferSize(0);
  EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12")));
}

// Zero and negative sizes all mean no buffering, down to INT_MIN, so two inserts make two
// requests. The getter still returns the size as it was given, not a corrected 0.
TEST_F(ProducerTest, NonPositiveSizesSendEveryRowAtOnce) {
  for (int size : {0, -1, -100, INT_MIN}) {
    SCOPED_TRACE(size);
    auto producer = registered();
    producer->setLocalBufferSize(size);
    EXPECT_EQ(producer->getLocalBufferSize(), size);
    const std::size_t before = server.requestCount();
    producer->insert("a");
    producer->insert("b");
    EXPECT_EQ(server.requestCount(), before + 2);
    EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12"), Pair("insert", "b")));
    EXPECT_EQ(producer->getLocalBufferPos(), -1);
  }
}

// An empty row adds no insert parameter, but the request is made all the same.
TEST_F(ProducerTest, EmptyRowWithoutBufferSendsProducerIdAlone) {
  auto producer = registered();
  producer->insert("");
  EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12")));
}

TEST_F(ProducerTest, FailedInsertLosesItsRowsAndGoesOn) {
  auto producer = registered();
  // With a size of 1 the first row waits and the second triggers the request, so the dropped
  // connection takes both with it.
  producer->setLocalBufferSize(1);
  producer->insert("lost1");
  server.enqueue(Behaviour::drop());
  producer->insert("lost2");
  // The buffer is emptied even though sending failed, and the error is logged and not thrown. The
  // next request therefore holds the two kept rows and no retry of the lost ones.
  EXPECT_EQ(producer->getLocalBufferPos(), -1);
  EXPECT_THAT(log.find("BaseProducer", Priority::INFO, "Insert (transmit) error:  "),
              HasSubstr("Problem with request/response in connect"));
  producer->insert("kept1");
  producer->insert("kept2");
  EXPECT_THAT(lastParams("insert"),
              ElementsAre(Pair("producerId", "12"), Pair("insert", "kept1"), Pair("insert", "kept2")));
}

// A refused insert is logged as an error whatever the status that came with it; only an answer
// that is neither an error status nor an exception document is the insert's response.
TEST_F(ProducerTest, RefusedInsertsAreLoggedAsErrorsWhateverTheStatus) {
  const std::string refusal = exceptionReply({{"T", "Servlet", "row breaks the predicate", false}});
  struct Case {
    const char* name;
    Behaviour answer;
    std::string record;
  };
  const Case cases[] = {
      {"error page", Behaviour::reply("Internal Server Error", 500),
       "Insert (transmit) error:  HTTP status 500: Internal Server Error"},
      {"exception document with 400", Behaviour::reply(refusal, 400),
       "Insert (transmit) error:  HTTP status 400: " + refusal},
      {"exception document with 200", Behaviour::reply(refusal, 200),
       "Insert (transmit) error:  HTTP status 200: " + refusal},
      {"acknowledgement", Behaviour::reply("inserted", 200), "transmit response: inserted"},
  };
  // One producer serves all the cases, so the acknowledgement at the end also shows that earlier
  // refusals do not stop later inserts.
  auto producer = registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a record from an earlier case could satisfy the checks for the current one.
    log.clear();
    server.enqueue(c.answer);
    producer->insert("row");
    EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, c.record)) << log.find("BaseProducer", Priority::INFO, "Insert");
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // expected record begins with "Insert". A failed case must then have no "transmit response:"
    // record, and the acknowledged one must have it.
    const bool failed = c.record.rfind("Insert", 0) == 0;
    EXPECT_EQ(log.find("BaseProducer", Priority::INFO, "transmit response:").empty(), failed);
  }
}

// The text is cut by position into four characters of days and two each of hours, minutes and
// seconds. "0000002000" is thus 20 minutes, or 1200000 ms. Missing characters at the end count as
// zero, so "0001" is one day, and anything after the tenth is ignored. A field may hold a space or
// a sign, as in "-001000000", which is minus one day.
TEST_F(ProducerTest, TerminationIntervalIsReadByPosition) {
  struct Case {
    const char* text;
    long milliseconds;
  };
  const Case cases[] = {
      {"0000002000", 1200000},   {"0001000000", 86400000},    {"0000010000", 3600000},
      {"0000000001", 1000},      {"0000009900", 5940000},     {"000000200", 1200000},
      {"00000020", 1200000},     {"000001", 3600000},         {"0001", 86400000},
      {"", 0},                   {"abcdefghij", 0},           {" 1 1 1 1 1", 90061000},
      {"-001000000", -86400000}, {"000000200099", 1200000},   {"0024203123", 2147483000},
      {"0024203124", INT32_MAX}, {"9999999999", INT32_MAX},   {"-999000000", INT32_MIN},
  };
  auto producer = registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    producer->setTerminationInterval(c.text);
    EXPECT_THAT(lastParams("setTerminationInterval"),
                ElementsAre(Pair("producerId", "12"), Pair("terminationInterval", std::to_string(c.milliseconds))));
  }
  // The log is not cleared between cases, so these records come from the loop above. The 99
  // minutes are reported as given and not carried over into hours.
  EXPECT_TRUE(log.has("BaseProducer", Priority::DEBUG,
                      "This will terminate after  0  Days,  0  Hours,  99  Minutes,  0  seconds of inactivity"));
  EXPECT_TRUE(log.has("BaseProducer", Priority::DEBUG, "Termination interval in milliseconds 5940000"));
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO,
                      "Termination interval of 2147484000 ms is beyond the 32-bit range, clamped to 2147483647"));
  EXPECT_TRUE(log.has("BaseProducer", Priority::DEBUG, "Response: set"));
}

TEST_F(ProducerTest, TerminationIntervalErrorsAreLogged) {
  auto producer = registered();
  server.answer("setTerminationInterval", errorReply("not allowed"));
  producer->setTerminationInterval("0000010000");
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "setTerminationInterval error:  not allowed"));
  // An error reply does not end the call early: the response is still logged, here with the text
  // for a result without rows, and so is the exit record.
  EXPECT_TRUE(log.has("BaseProducer", Priority::DEBUG, "Response: No row in sql result set"));
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "Exiting setTerminationInterval"));
}

// The reply is handed back as received, without conversion to a result set. When the connection
// drops, the caller gets an empty string and the reason goes to the log, so no exception has to be
// caught.
TEST_F(ProducerTest, ExecuteReturnsTheRawReply) {
  auto producer = registered();
  EXPECT_EQ(producer->execute("SELECT * FROM t"), "<raw>executed</raw>");
  EXPECT_THAT(lastParams("execute"), ElementsAre(Pair("producerId", "12"), Pair("select", "SELECT * FROM t")));
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "execute servlet response: <raw>executed</raw>"));
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "leaving execute with query: SELECT * FROM t"));

  server.answer("execute", Behaviour::drop());
  EXPECT_EQ(producer->execute("SELECT 1"), "");
  EXPECT_THAT(log.find("BaseProducer", Priority::INFO, "execute error:  "),
              HasSubstr("Problem with request/response in connect"));
}

TEST_F(ProducerTest, StatusIsTheConvertedReply) {
  auto producer = registered();
  ResultSet status = producer->getStatus();
  EXPECT_THAT(lastParams("getStatus"), ElementsAre(Pair("producerId", "12")));
  ASSERT_TRUE(status.next());
  EXPECT_EQ(status.getString(1), "running");
  EXPECT_FALSE(log.find("BaseProducer", Priority::INFO, "getStatus response from servlet " + server.url("/servlet") + " : ").empty());

  // An error reply becomes a result set without rows plus a log record, so a caller notices the
  // failure when next() returns false.
  server.answer("getStatus", errorReply("unknown producer"));
  ResultSet failed = producer->getStatus();
  EXPECT_FALSE(failed.next());
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "status error:  unknown producer"));
}

}  // namespace
}  // namespace tolv::test
