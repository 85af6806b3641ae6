// Registration, remote buffer size and withdrawal of the circular buffer producer.
#include "ProducerFixture.h"
#include "ScopedEnvironment.h"

#include <info/TolvException>

#include <gmock/gmock.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace tolv::test {
namespace {

using log4cpp::Priority;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using testing::StartsWith;
using vrk::info::CircularBufferProducer;
using vrk::info::TolvException;

bool hasLineStarting(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 || text.find("\n" + prefix) != std::string::npos;
}

TEST_F(ProducerTest, RegistersWithFourParametersAndUsesTheReturnedId) {
  auto producer = std::make_unique<CircularBufferProducer>("tbl", "WHERE (a='b c')", 0);
  ASSERT_EQ(server.requestCount(), 1u);
  const RecordedRequest registration = server.lastRequest();
  EXPECT_EQ(registration.path, "/servlet/CircularBufferProducer");
  EXPECT_EQ(rawQuery(registration),
            "tableName=tbl&predicate=" + escaped("WHERE (a='b c')") + "&flags=0&terminationInterval=1200000");
  EXPECT_EQ(producer->getProducerConnection().getConnectionId(), 12);

  producer->insert("row");
  EXPECT_THAT(lastParams("insert"), ElementsAre(Pair("producerId", "12"), Pair("insert", "row")));
  producer.reset();
  EXPECT_THAT(lastParams("destroy"), ElementsAre(Pair("producerId", "12")));

  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "entering registerProducer with tableName: tbl"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::DEBUG, "tbl  at id  12"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO,
                      "exiting registerProducer for tbl on " + server.url("/servlet")));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "Entering destructor for CircularBufferProducer : 12"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::DEBUG, "Connect to Destroy method on Servlet"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "Response: destroyed"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "Exiting destructor for CircularBufferProducer : 12"));
}

TEST_F(ProducerTest, TableDescriptionIsSentLastAndOnlyWhenNotEmpty) {
  CircularBufferProducer described("tbl", "WHERE x", 3, "a description");
  EXPECT_THAT(paramsOf(server.lastRequest()),
              ElementsAre(Pair("tableName", "tbl"), Pair("predicate", "WHERE x"), Pair("flags", "3"),
                          Pair("terminationInterval", "1200000"), Pair("tableDesc", "a description")));
  CircularBufferProducer undescribed("tbl", "WHERE x", 0, "");
  EXPECT_EQ(paramsOf(server.lastRequest()).size(), 4u);
}

TEST_F(ProducerTest, FailedRegistrationThrowsAndSendsNothingElse) {
  struct Case {
    const char* name;
    Behaviour reply;
    const char* cause;
  };
  const std::string refused = "Cannot register CircularBufferProducer for table: tbl";
  const Case cases[] = {
      {"id 0", cellReply("0"), refused.c_str()},
      {"id not a number", cellReply("abc"), refused.c_str()},
      {"no row", Behaviour::reply(resultSetReply({"id"}, {})), refused.c_str()},
      {"no column", Behaviour::reply(resultSetReply({}, {{}})), refused.c_str()},
      {"exception reply", errorReply("registry is full"), "registry is full"},
      {"dropped connection", Behaviour::drop(), "Problem with request/response in connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer servlet;
    servlet.answer("CircularBufferProducer", c.reply);
    props.writeProducerProps(servlet.url("/servlet"));
    try {
      CircularBufferProducer producer("tbl", "WHERE x", 0);
      ADD_FAILURE() << "registration did not throw";
    } catch (const TolvException& e) {
      EXPECT_THAT(e.what(), StartsWith("error in registerproducer "));
      EXPECT_THAT(e.what(), HasSubstr(c.cause));
    }
    EXPECT_THAT(operationsOf(servlet.requests()), ElementsAre("CircularBufferProducer"));
  }
}

TEST_F(ProducerTest, RegistrationWithoutAServletThrows) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"unreachable servlet", [&] { props.writeProducerProps("http://127.0.0.1:" + std::to_string(unusedPort())); }},
      {"properties without the location", [&] { props.writeRaw("CircularBufferProducer.props", "other=1\n"); }},
      {"no properties file", [&] { std::remove((props.path() + "/CircularBufferProducer.props").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_THROW(
        {
          try {
            CircularBufferProducer producer("tbl", "WHERE x", 0);
          } catch (const TolvException& e) {
            EXPECT_THAT(e.what(), StartsWith("error in registerproducer "));
            throw;
          }
        },
        TolvException);
  }
  EXPECT_TRUE(log.has("BaseProducer", Priority::INFO, "missing property producerServletLocation"));
  EXPECT_THAT(log.find("BaseProducer", Priority::INFO, "error loading props  "),
              HasSubstr("Can't load properties from file " + props.path() + "/CircularBufferProducer.props"));
}

// What the user reads when registration cannot even reach a producer servlet: the outer messages
// stay, their causes say what is wrong (the URL and the status of an answer that is no reply
// document, the scheme a URL lacks, the properties file and where it was looked for) and what to do.
TEST_F(ProducerTest, RegistrationFailuresSayWhatIsWrongAndWhere) {
  FixtureServer web;  // a web server, but no producer servlet
  web.answer("CircularBufferProducer", Behaviour::reply("<html><body>Not Found</body></html>", 404));
  FixtureServer silent;  // 404 without a body for everything
  const std::string file = props.path() + "/CircularBufferProducer.props";
  const std::string construction = "Problem constructing ServletConnection\n   Caused by:\n   ";
  const std::string setHeadPath = "; set HEAD_PATH to the directory that holds it";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<ScopedEnvironment::Setting> environment;
    std::string cause;
  };
  const Case cases[] = {
      {"a web server's error page", [&] { props.writeProducerProps(web.url("/wrong")); }, {},
       web.url("/wrong") + "/CircularBufferProducer answered 404 with a body that is no reply document: "
                           "is this a producer servlet?"},
      {"an error status without a body", [&] { props.writeProducerProps(silent.url("/wrong")); }, {},
       "HTTP status 404 without a body from " + silent.url("/wrong") +
           "/CircularBufferProducer: is this a producer servlet?"},
      {"a URL without a scheme", [&] { props.writeProducerProps("127.0.0.1:8080/servlet"); }, {},
       construction + "the servlet URL 127.0.0.1:8080/servlet has no scheme: it must begin with http:// or "
                      "https:// and the servlet's host"},
      {"no file in HEAD_PATH", [&] { std::remove(file.c_str()); }, {},
       construction + "no producerServletLocation: Can't load properties from file " + file +
           "; CircularBufferProducer.props was looked for at " + file + ", in the directory HEAD_PATH names" +
           setHeadPath},
      {"no file in HOME", [&] { std::remove(file.c_str()); },
       {{"HEAD_PATH", std::nullopt}, {"HOME", props.path()}},
       construction + "no producerServletLocation: Can't load properties from file " + file +
           "; CircularBufferProducer.props was looked for at " + file +
           ", in the directory HOME names (HEAD_PATH is not set)" + setHeadPath},
      {"neither HEAD_PATH nor HOME", [] {}, {{"HEAD_PATH", std::nullopt}, {"HOME", std::nullopt}},
       construction + "no producerServletLocation: CircularBufferProducer.props was looked for nowhere: "
                      "neither HEAD_PATH nor HOME is set" + setHeadPath},
      {"a file without the key", [&] { props.writeRaw("CircularBufferProducer.props", "other=1\n"); }, {},
       construction + "no producerServletLocation in " + file + ", in the directory HEAD_PATH names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ScopedEnvironment environment({});
    for (const auto& setting : c.environment) environment.set(setting.first, setting.second);
    try {
      CircularBufferProducer producer("tbl", "WHERE x", 0);
      ADD_FAILURE() << "registered";
    } catch (const TolvException& e) {
      EXPECT_EQ(e.what(), "error in registerproducer \n   Caused by:\n   " +
                              (c.cause.rfind(construction, 0) == 0 ? std::string()
                                                                   : "Problem with request/response in connect\n"
                                                                     "   Caused by:\n   ") +
                              c.cause);
    }
  }
}

TEST_F(ProducerTest, ReadsAndSetsTheRemoteBufferSize) {
  auto producer = registered();
  EXPECT_EQ(producer->getRemoteBufferSize(), 7);
  EXPECT_THAT(lastParams("getBufferSize"), ElementsAre(Pair("producerId", "12")));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "entering getRemoteBufferSize for id12"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::DEBUG, "Got buffer size for id  12  of  7"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "exiting getRemoteBufferSizefor id 12"));

  for (int size : {10, 0, -3}) {
    SCOPED_TRACE(size);
    producer->setRemoteBufferSize(size);
    EXPECT_THAT(lastParams("setBufferSize"),
                ElementsAre(Pair("producerId", "12"), Pair("bufferSize", std::to_string(size))));
  }
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "entering setRemoteBufferSize 12 , remoteBufferSize:  -3"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::DEBUG, "Response: resized"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "exiting setRemoteBufferSize"));
}

TEST_F(ProducerTest, RepliesWithoutARowAreNotReadPast) {
  auto producer = registered();
  server.answer("getBufferSize", Behaviour::reply(resultSetReply({"size"}, {})));
  server.answer("setBufferSize", Behaviour::reply(resultSetReply({"ok"}, {})));
  server.answer("destroy", Behaviour::reply(resultSetReply({}, {})));
  testing::internal::CaptureStdout();
  EXPECT_EQ(producer->getRemoteBufferSize(), 0);
  producer->setRemoteBufferSize(4);
  producer.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::DEBUG, "Response: No row in sql result set"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "Response: No row in sql result set"));
}

TEST_F(ProducerTest, RemoteBufferErrorsGoToStandardOutput) {
  struct Case {
    const char* name;
    Behaviour reply;
    const char* error;
  };
  const Case cases[] = {
      {"exception reply", errorReply("no such producer"), "no such producer"},
      {"dropped connection", Behaviour::drop(), "Problem with request/response in connect"},
  };
  auto producer = registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer("getBufferSize", c.reply);
    server.answer("setBufferSize", c.reply);
    testing::internal::CaptureStdout();
    EXPECT_EQ(producer->getRemoteBufferSize(), 0);
    producer->setRemoteBufferSize(5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hasLineStarting(out, "getRemoteBufferSize Error " + std::string(c.error))) << out;
    EXPECT_TRUE(hasLineStarting(out, "setRemoteBufferSize error: " + std::string(c.error))) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_THAT(log.find("CircularBufferProducer", Priority::DEBUG, "getRemoteBufferSize Error  "), HasSubstr(c.error));
    EXPECT_THAT(log.find("CircularBufferProducer", Priority::DEBUG, "setRemoteBufferSize error:  "), HasSubstr(c.error));
    EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "exiting getRemoteBufferSizefor id 12"));
    log.clear();
  }
}

TEST_F(ProducerTest, WithdrawalCompletesWhenTheServletHasGone) {
  auto servlet = std::make_unique<FixtureServer>();
  servlet->answer("CircularBufferProducer", cellReply("31"));
  props.writeProducerProps(servlet->url("/servlet"));
  auto producer = registered();
  servlet.reset();
  producer.reset();
  EXPECT_THAT(log.find("CircularBufferProducer", Priority::INFO, "ConnectException:  "),
              HasSubstr("Problem with request/response in connect"));
  EXPECT_TRUE(log.has("CircularBufferProducer", Priority::INFO, "Exiting destructor for CircularBufferProducer : 31"));
}

TEST_F(ProducerTest, DestructionSendsBufferedRowsBeforeWithdrawing) {
  auto producer = registered();
  producer->setLocalBufferSize(5);
  producer->insert("first");
  producer->insert("second");
  const std::size_t before = server.requestCount();
  producer.reset();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].operation, "insert");
  EXPECT_THAT(paramsOf(requests[before]),
              ElementsAre(Pair("producerId", "12"), Pair("insert", "first"), Pair("insert", "second")));
  EXPECT_EQ(requests[before + 1].operation, "destroy");
}

TEST_F(ProducerTest, DestructionWithAnEmptyBufferSendsOnlyTheWithdrawal) {
  auto producer = registered();
  producer->setLocalBufferSize(5);
  const std::size_t before = server.requestCount();
  producer.reset();
  EXPECT_THAT(operationsOf(server.requests()).back(), "destroy");
  EXPECT_EQ(server.requestCount(), before + 1);
}

}  // namespace
}  // namespace tolv::test
