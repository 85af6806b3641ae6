// The producers' connections: one per request by default, one kept for all of a thread's
// requests with producerServletKeepAlive=true.
#include "ProducerFixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace tolv::test {
namespace {

using vrk::info::CircularBufferProducer;

// The client ports of the requests the server received: one per TCP connection.
std::set<int> connectionsOf(const FixtureServer& server) {
  std::set<int> ports;
  for (const RecordedRequest& request : server.requests()) ports.insert(request.remotePort);
  return ports;
}

// Registers, inserts `rows` rows one request each and withdraws.
void publish(int rows) {
  CircularBufferProducer producer("tbl", "WHERE (a='b')", 0);
  for (int i = 0; i < rows; ++i) producer.insert("row " + std::to_string(i));
}

TEST_F(ProducerTest, EveryRequestOpensItsOwnConnectionByDefault) {
  publish(4);
  ASSERT_EQ(server.requestCount(), 6u);
  EXPECT_EQ(connectionsOf(server).size(), 6u);
  for (const RecordedRequest& request : server.requests()) EXPECT_EQ(request.header("Connection"), "close");
}

TEST_F(ProducerTest, AnyValueButTrueKeepsOneConnectionPerRequest) {
  props.write("CircularBufferProducer",
              {{"producerServletLocation", server.url("/servlet")}, {"producerServletKeepAlive", "yes"}});
  publish(3);
  ASSERT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(connectionsOf(server).size(), 5u);
}

TEST_F(ProducerTest, WithKeepAliveTheRequestsOfAThreadShareOneConnection) {
  props.write("CircularBufferProducer",
              {{"producerServletLocation", server.url("/servlet")}, {"producerServletKeepAlive", "true"}});
  publish(8);
  ASSERT_EQ(server.requestCount(), 10u);
  EXPECT_EQ(connectionsOf(server).size(), 1u);
  for (const RecordedRequest& request : server.requests()) EXPECT_FALSE(request.hasHeader("Connection"));
}

TEST_F(ProducerTest, AKeptConnectionTheServerClosedIsReplacedAndNoRequestIsLost) {
  props.write("CircularBufferProducer",
              {{"producerServletLocation", server.url("/servlet")}, {"producerServletKeepAlive", "true"}});
  CircularBufferProducer producer("tbl", "WHERE (a='b')", 0);
  producer.insert("first");
  // The fixture server closes a connection idle for 1 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  producer.insert("second");
  ASSERT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(paramsOf(server.lastRequest()).back().second, "second");
  EXPECT_EQ(connectionsOf(server).size(), 2u);
  EXPECT_EQ(log.find("BaseProducer", log4cpp::Priority::INFO, "Problem"), "");
}

}  // namespace
}  // namespace tolv::test
