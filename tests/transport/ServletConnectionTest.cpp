#include <info/ServletConnection>
#include <info/TolvException>

#include "FixtureServer.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using tolv::test::Behaviour;
using tolv::test::FixtureServer;
using tolv::test::LogCapture;
using tolv::test::ScopedEnvironment;
using vrk::info::ServletConnection;
using vrk::info::TolvException;

const std::string requestFailure = "Problem with request/response in connect\n   Caused by:\n   ";

// Runs connect and returns the exception it throws; fails the test if it returns.
TolvException connectFailure(ServletConnection& connection, const std::string& operation) {
  try {
    const std::string body = connection.connect(operation);
    ADD_FAILURE() << "connect returned \"" << body << "\"";
  } catch (const TolvException& e) {
    return e;
  }
  return TolvException();
}

TEST(EscapeParameterValue, KeepsUrlAlphasAndEscapesEveryOtherByte) {
  struct Case {
    const char* name;
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"kept characters", "AZaz09@*-._", "AZaz09@*-._"},
      {"blank", "a b", "a%20b"},
      {"query separators", "&=?+/%", "%26%3D%3F%2B%2F%25"},
      {"other punctuation", "~!#$'(),;:", "%7E%21%23%24%27%28%29%2C%3B%3A"},
      {"control bytes", "\t\n\x7f", "%09%0A%7F"},
      {"NUL byte", std::string("a\0b", 3), "a%00b"},
      {"non-ASCII bytes", "\xc3\xa9\xff", "%C3%A9%FF"},
      {"SQL text", "INSERT INTO t VALUES('x')", "INSERT%20INTO%20t%20VALUES%28%27x%27%29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vrk::info::escapeParameterValue(c.value), c.escaped);
  }
}

TEST(CompareNocase, ComparesIgnoringCaseThenLength) {
  using vrk::info::compare_nocase;
  EXPECT_EQ(compare_nocase("HTTP://", "http://"), 0);
  EXPECT_EQ(compare_nocase("abc", "abd"), -1);
  EXPECT_EQ(compare_nocase("ABD", "abc"), 1);
  EXPECT_EQ(compare_nocase("ab", "abc"), -1);
  EXPECT_EQ(compare_nocase("abc", "ab"), 1);
  EXPECT_EQ(compare_nocase("", ""), 0);
  // Bytes compare as signed char: a byte of 0x80 or above sorts before ASCII.
  EXPECT_EQ(compare_nocase("\xe9", "A"), -1);
}

// A refused URL keeps the message "Problem constructing ServletConnection"; its cause says what is
// wrong and which schemes are expected.
TEST(ServletConnectionConstruction, AcceptsOnlyHttpUrlsLongerThanEightCharacters) {
  const std::string expected = ": it must begin with http:// or https:// and the servlet's host";
  struct Case {
    const char* url;
    std::string cause;  // empty: accepted
  };
  const Case cases[] = {
      {"http://a", "the servlet URL http://a names no host"},
      {"http://ab", ""},
      {"https://", "the servlet URL https:// names no host"},
      {"https://a", ""},
      {"HTTP://host", ""},
      {"HtTpS://host/x", ""},
      {"ftp://host/x", "the servlet URL ftp://host/x has the scheme ftp" + expected},
      {"host:8080/x", "the servlet URL host:8080/x has no scheme" + expected},
      {"", "the servlet URL is empty" + expected},
      {"http:/host/x", "the servlet URL http:/host/x has no scheme" + expected},
      {"httpx://host", "the servlet URL httpx://host has the scheme httpx" + expected},
      {"ftp://monitor:s3cr3t@host/x", "the servlet URL ftp://monitor:***@host/x has the scheme ftp" + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.cause.empty()) {
      ServletConnection connection(c.url);
      EXPECT_EQ(connection.toString(), c.url);
    } else {
      try {
        ServletConnection connection(c.url);
        ADD_FAILURE() << "accepted";
      } catch (const TolvException& e) {
        EXPECT_EQ(e.what(), "Problem constructing ServletConnection\n   Caused by:\n   " + c.cause);
        EXPECT_EQ(e.getType(), "");
        EXPECT_EQ(e.getSource(), "");
        EXPECT_FALSE(e.isRecoverable());
      }
    }
  }
}

TEST(ServletConnectionConstruction, CountsSuccessfulConstructionsInTheLog) {
  LogCapture log("ServletConnection");
  ServletConnection first("http://127.0.0.1:1/servlet");
  EXPECT_THROW(ServletConnection("gopher://127.0.0.1/"), TolvException);
  ServletConnection second("http://127.0.0.1:1/servlet");

  const auto records = log.records();
  ASSERT_EQ(records.size(), 5u) << log.text();
  EXPECT_EQ(records[0], "INFO http://127.0.0.1:1/servlet");
  const std::regex countRecord("INFO ([0-9]+) instances created");
  std::smatch firstCount, secondCount;
  ASSERT_TRUE(std::regex_match(records[1], firstCount, countRecord)) << records[1];
  EXPECT_EQ(records[2], "INFO gopher://127.0.0.1/");
  ASSERT_TRUE(std::regex_match(records[4], secondCount, countRecord)) << records[4];
  EXPECT_EQ(std::stoi(secondCount[1]), std::stoi(firstCount[1]) + 1);
}

TEST(ServletConnectionConstruction, MasksThePasswordInTheLog) {
  LogCapture log("ServletConnection");
  ServletConnection connection("https://monitor:s3cr3t@example.org:8443/servlet?x=1");
  EXPECT_TRUE(log.contains("INFO https://monitor:***@example.org:8443/servlet?x=1")) << log.text();
  EXPECT_THAT(log.text(), testing::Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(connection.toString(), "https://monitor:s3cr3t@example.org:8443/servlet?x=1");
}

TEST(ServletConnectionParameters, BuildTheQueryInCallOrder) {
  ServletConnection connection("http://host:8080/servlet");
  connection.addParameter("producerId", 7);
  connection.addParameter("name", std::string("a b"));
  connection.addParameter("raw name", "x&y");
  connection.addParameter("flag", true);
  connection.addParameter("off", false);
  connection.addParameter("negative", -42);
  connection.addParameter("big", -1234567890123L);
  connection.addParameter("empty", "");
  connection.addParameter("null", static_cast<const char*>(nullptr));
  connection.addParameter("name", "again");
  EXPECT_EQ(connection.toString(),
            "http://host:8080/servlet?producerId=7&name=a%20b&raw name=x%26y&flag=true&off=false"
            "&negative=-42&big=-1234567890123&empty=&null=&name=again");
}

class ServletConnectionRequest : public testing::Test {
 protected:
  FixtureServer server;
  std::string servlet = server.url("/servlet");
};

TEST_F(ServletConnectionRequest, SendsTheExactUrlAndHeaders) {
  server.answer("getStatus", Behaviour::reply("<reply/>"));
  ServletConnection connection(servlet);
  connection.addParameter("producerId", 7);
  connection.addParameter("name", "a b/c");
  EXPECT_EQ(connection.connect("getStatus"), "<reply/>");

  const auto request = server.lastRequest();
  EXPECT_EQ(request.target, "/servlet/getStatus?producerId=7&name=a%20b%2Fc");
  EXPECT_EQ(request.header("Connection"), "close");
  EXPECT_EQ(request.header("User-Agent"), "Tolv/1.0");
}

TEST_F(ServletConnectionRequest, ClearsTheParametersAfterACompletedConnect) {
  server.answer("insert", Behaviour::reply("ok"));
  ServletConnection connection(servlet);
  connection.addParameter("insert", "x");
  connection.connect("insert");
  EXPECT_EQ(connection.toString(), servlet);

  connection.connect("insert");
  EXPECT_EQ(server.lastRequest().target, "/servlet/insert");
}

TEST_F(ServletConnectionRequest, KeepsATrailingSlashOfTheServletUrl) {
  server.answer("destroy", Behaviour::reply("ok"));
  ServletConnection connection(servlet + "/");
  connection.connect("destroy");
  EXPECT_EQ(server.lastRequest().target, "/servlet//destroy");
}

TEST_F(ServletConnectionRequest, OpensAFreshConnectionForEveryRequest) {
  server.answer("getStatus", Behaviour::reply("ok"));
  ServletConnection connection(servlet);
  for (int i = 0; i < 3; ++i) connection.connect("getStatus");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.header("Connection"), "close");
}

TEST_F(ServletConnectionRequest, ReturnsTheBodyWhateverTheStatusAndNoTextForAnEmptySuccess) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {"200 with body", Behaviour::reply("<reply/>"), "<reply/>"},
      {"500 with body", Behaviour::reply("<reply><XMLException/></reply>", 500),
       "<reply><XMLException/></reply>"},
      {"404 with body", Behaviour::reply("not here", 404), "not here"},
      {"200 without body", Behaviour::emptyStatus(200), "no text"},
      {"204", Behaviour::emptyStatus(204), "no text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.behaviour);
    ServletConnection connection(servlet);
    connection.addParameter("p", 1);
    EXPECT_EQ(connection.connect("op"), c.expected);
    EXPECT_EQ(connection.toString(), servlet);
  }
}

TEST_F(ServletConnectionRequest, ThrowsWhenNoAnswerArrivesAndKeepsTheParameters) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    const char* cause;
  };
  const Case cases[] = {
      {"error status without body", Behaviour::emptyStatus(500), "HTTP status 500"},
      {"not found without body", Behaviour::emptyStatus(404), "HTTP status 404"},
      {"dropped connection", Behaviour::drop(), "Server returned nothing"},
      {"silent after the headers", Behaviour::slow("abc", 4000ms), "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.behaviour);
    ServletConnection connection(servlet);
    connection.addParameter("producerId", 3);
    const TolvException e = connectFailure(connection, "getStatus");
    EXPECT_THAT(e.what(), StartsWith(requestFailure));
    EXPECT_THAT(e.what(), HasSubstr(c.cause));
    EXPECT_EQ(connection.toString(), servlet + "?producerId=3");
  }
}

TEST_F(ServletConnectionRequest, GivesUpOnRefusedAndSilentHostsWithinTwoAndAHalfSeconds) {
  struct Case {
    const char* name;
    std::string servlet;
    const char* cause;
  };
  server.answer("getStatus", Behaviour::stall(10s));
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(tolv::test::unusedPort()) + "/servlet",
       "Couldn't connect to server"},
      {"silent", servlet, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServletConnection connection(c.servlet);
    const auto start = std::chrono::steady_clock::now();
    const TolvException e = connectFailure(connection, "getStatus");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_THAT(e.what(), StartsWith(requestFailure));
    EXPECT_THAT(e.what(), HasSubstr(c.cause));
  }
}

// A reply that is slow but never silent for 2000 ms arrives; a trickle that never falls silent is
// cut by the bound of the whole transfer (shortened here to 3 s).
TEST_F(ServletConnectionRequest, BoundsTheWholeTransferButNotASlowSteadyReply) {
  const std::string body(4096, 's');
  server.enqueue(Behaviour::slow(body, 1200ms, body.size(), 1000ms));  // headers at 1.0 s, body at 2.2 s
  ServletConnection steady(servlet);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(steady.connect("getStatus"), body);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2100ms);

  ServletConnection::setTransferTimeLimit(3000ms);
  server.enqueue(Behaviour::slow(std::string(20000, 't'), 1800ms, 1100));  // 1100 bytes every 1.8 s
  ServletConnection trickled(servlet);
  start = std::chrono::steady_clock::now();
  const TolvException e = connectFailure(trickled, "getStatus");
  const auto took = std::chrono::steady_clock::now() - start;
  ServletConnection::setTransferTimeLimit(ServletConnection::defaultTransferTimeLimit);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_THAT(e.what(), StartsWith(requestFailure));
  EXPECT_THAT(e.what(), HasSubstr("the reply was not complete within the transfer time limit"));
}

TEST_F(ServletConnectionRequest, DeadlineEndsARequestInProgressAndRefusesLaterOnes) {
  server.answer("getStatus", Behaviour::stall(5s));
  ServletConnection::setDeadline(std::chrono::steady_clock::now() + 800ms);
  ServletConnection connection(servlet);
  const auto start = std::chrono::steady_clock::now();
  const TolvException inProgress = connectFailure(connection, "getStatus");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1600ms);
  const TolvException later = connectFailure(connection, "getStatus");
  const std::size_t requests = server.requestCount();
  ServletConnection::setDeadline(std::chrono::steady_clock::time_point::max());

  EXPECT_THAT(inProgress.what(), HasSubstr("the deadline for this process's requests has passed"));
  EXPECT_EQ(later.what(), requestFailure + "the deadline for this process's requests has passed");
  EXPECT_EQ(requests, 1u) << "nothing is sent after the deadline";
}

TEST_F(ServletConnectionRequest, RefusesABodyAbove64MiB) {
  server.answer("execute", Behaviour::reply(std::string(64u * 1024u * 1024u + 1u, 'x')));
  ServletConnection connection(servlet);
  const TolvException e = connectFailure(connection, "execute");
  EXPECT_THAT(e.what(), StartsWith(requestFailure));
  EXPECT_THAT(e.what(), HasSubstr("64 MiB"));
}

TEST_F(ServletConnectionRequest, RefusesAnOperationHoldingANulByte) {
  ServletConnection connection(servlet);
  const TolvException e = connectFailure(connection, std::string("get\0Status", 10));
  EXPECT_STREQ(e.what(), "Problem with uri in connect");
  EXPECT_EQ(server.requestCount(), 0u);
}

// Every proxy variable libcurl reads names a proxy on the loopback (a second fixture server,
// which answers what it is asked through it). Servlets on the loopback are reached directly: the
// proxy sees nothing, not even the credentials of an http:// servlet; where nothing listens at
// the address (::1, 127.0.0.2) the direct attempt is refused. A servlet elsewhere still goes
// through the proxy, so the variables are honoured.
TEST(ServletConnectionProxy, LoopbackServletsAreReachedDirectlyAndOthersThroughTheProxy) {
  FixtureServer servlet;
  FixtureServer proxy;
  servlet.answer("getStatus", Behaviour::reply("from the servlet"));
  proxy.answer("getStatus", Behaviour::reply("from the proxy"));
  const std::string port = std::to_string(servlet.port());
  struct Case {
    std::string url;
    const char* answer;  // null: the direct attempt is refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/servlet", "from the servlet"},
      {"http://monitor:s3cr3t@127.0.0.1:" + port + "/servlet", "from the servlet"},
      {"http://localhost:" + port + "/servlet", "from the servlet"},
      {"HTTP://LOCALHOST:" + port + "/servlet", "from the servlet"},
      {"http://127.0.0.2:" + port + "/servlet", nullptr},
      {"http://[::1]:" + port + "/servlet", nullptr},
      {"http://monitor:s3cr3t@tolv-proxy-check.invalid:" + port + "/servlet", "from the proxy"},
  };
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    ScopedEnvironment environment({{"http_proxy", std::nullopt}, {"all_proxy", std::nullopt},
                                   {"ALL_PROXY", std::nullopt}, {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt}, {variable, proxy.url()}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + " " + c.url);
      const std::size_t throughProxy = proxy.requestCount();
      const std::size_t direct = servlet.requestCount();
      ServletConnection connection(c.url);
      if (c.answer == nullptr) {
        EXPECT_THAT(connectFailure(connection, "getStatus").what(), StartsWith(requestFailure));
      } else {
        EXPECT_EQ(connection.connect("getStatus"), c.answer);
      }
      const bool proxied = c.answer != nullptr && std::string(c.answer) == "from the proxy";
      EXPECT_EQ(proxy.requestCount() - throughProxy, proxied ? 1u : 0u);
      EXPECT_EQ(servlet.requestCount() - direct, c.answer != nullptr && !proxied ? 1u : 0u);
      if (proxied) {
        EXPECT_THAT(proxy.lastRequest().target, StartsWith("http://tolv-proxy-check.invalid:"));
      }
    }
  }
}

}  // namespace
