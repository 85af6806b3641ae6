// tolv-job run as a child process against the fixture servlet.
#include "FixtureServer.h"
#include "HostName.h"
#include "JobProcess.h"
#include "RequestParams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Pair;

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";

std::string sampleLoggingConfiguration() {
  std::ifstream in(TOLV_SAMPLE_LOG4CPP_INIT);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values of an INSERT statement: quoted texts unquoted ('' read as '), bare words as they are.
std::vector<std::string> valuesOf(const std::string& statement) {
  std::vector<std::string> values;
  std::size_t i = statement.find("VALUES (");
  if (i == std::string::npos) return values;
  i += 8;
  while (i < statement.size() && statement[i] != ')') {
    std::string value;
    if (statement[i] == '\'') {
      for (++i; i < statement.size(); ++i) {
        if (statement[i] == '\'') {
          if (i + 1 < statement.size() && statement[i + 1] == '\'') {
            value += '\'';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          value += statement[i];
        }
      }
    } else {
      while (i < statement.size() && statement[i] != ',' && statement[i] != ')') value += statement[i++];
    }
    values.push_back(value);
    if (i < statement.size() && statement[i] == ',') ++i;
  }
  return values;
}

// The statement with every run of nine or more digits (a time in seconds) written as <t>.
std::string withTimesMarked(const std::string& statement) {
  static const std::regex seconds("[0-9]{9,}");
  return std::regex_replace(statement, seconds, "<t>");
}

std::string insertedRow(const RecordedRequest& request) {
  const Params params = paramsOf(request);
  return params.size() == 2 ? params[1].second : std::string();
}

std::string predicateFor(const std::string& databaseHost, const std::string& jobId) {
  return "WHERE (quibDatabaseHost='" + databaseHost + "' AND quibDatabaseName='quibDummyProducer' AND quibJobId='" +
         jobId + "')";
}

std::string messageRow(const std::string& databaseHost, const std::string& jobId, const std::string& kind,
                       const std::string& name, const std::string& value) {
  return "INSERT into quibJobExOutMessage VALUES ('" + databaseHost + "','quibDummyProducer','" + jobId + "','" +
         kind + "','" + name + "','" + value + "','<t>');";
}

// A servlet that registers the job table's producer as 12 and the message table's as 13, and a
// working directory holding the sample logging configuration and a host name file.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    props.writeProducerProps(server.url("/servlet"));
    props.writeConverterProps();
    dir.write("log4cpp.init", sampleLoggingConfiguration());
    dir.write("hostname", "buildhost\n");
    server.answer("CircularBufferProducer", cellReply("99"));
    server.answer("setBufferSize", cellReply("resized"));
    server.answer("insert", Behaviour::reply("inserted"));
    server.answer("destroy", cellReply("destroyed"));
  }

  static Behaviour cellReply(const std::string& cell) { return Behaviour::reply(resultSetReply({"id"}, {{cell}})); }

  // Scripts the replies up to the message table's registration, which gets `secondId`.
  void scriptRegistrations(const std::string& secondId = "13") {
    server.enqueue(cellReply("12"));
    server.enqueue(cellReply("resized"));
    server.enqueue(Behaviour::reply("inserted"));
    server.enqueue(cellReply(secondId));
  }

  JobResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("QUIB_HOSTNAME_FILE", dir.file("hostname"));
    env.emplace("QUIB_DATABASE_HOST", "");
    return runJob(dir, args, env);
  }

  // Waits until the servlet has received `count` requests.
  void awaitRequests(std::size_t count) {
    ASSERT_TRUE(server.waitForRequests(count, std::chrono::milliseconds(15000)))
        << "only " << server.requestCount() << " requests arrived";
  }

  // Waits until the job has announced its first pause, and a little more, so that the child
  // "sleep 2s" runs.
  void awaitPause() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (dir.read("stdout").find("Waiting 2 seconds\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  FixtureServer server;
  PropsDir props;
  WorkDir dir;
};

TEST_F(ClientTest, CompleteRunPublishesTheJobInOrder) {
  scriptRegistrations();
  dir.write("hostname", "\n  build'box other words\n");
  const long before = static_cast<long>(std::time(nullptr));
  const JobResult result = run({}, {{"QUIB_DATABASE_HOST", "db'host"}});
  const long after = static_cast<long>(std::time(nullptr));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Waiting 2 seconds\n");
  EXPECT_EQ(result.err, "");

  const auto requests = server.requests();
  ASSERT_THAT(operationsOf(requests),
              ElementsAre("CircularBufferProducer", "setBufferSize", "insert", "CircularBufferProducer", "setBufferSize",
                          "insert", "insert", "insert", "insert", "destroy", "destroy"));
  const std::string predicate = predicateFor("db''host", "42");
  EXPECT_EQ(requests[0].path, "/servlet/CircularBufferProducer");
  EXPECT_EQ(rawQuery(requests[0]), std::string("tableName=") + kInfoTable + "&predicate=" + escaped(predicate) +
                                       "&flags=0&terminationInterval=1200000");
  EXPECT_THAT(paramsOf(requests[1]), ElementsAre(Pair("producerId", "12"), Pair("bufferSize", "2")));
  EXPECT_EQ(paramsOf(requests[2])[0], std::make_pair(std::string("producerId"), std::string("12")));
  EXPECT_EQ(withTimesMarked(insertedRow(requests[2])),
            "INSERT into quibJobExOutStandardInfo VALUES ('db''host','quibDummyProducer','42','build''box',"
            "'ExecPath','ExecUser','<t>',NULL,NULL,NULL,'<t>')");
  EXPECT_THAT(paramsOf(requests[3]), ElementsAre(Pair("tableName", kMessageTable), Pair("predicate", predicate),
                                                 Pair("flags", "0"), Pair("terminationInterval", "1200000")));
  EXPECT_THAT(paramsOf(requests[4]), ElementsAre(Pair("producerId", "13"), Pair("bufferSize", "10")));
  const std::string expectedMessages[] = {
      messageRow("db''host", "42", "test", "comment", "I''ve started..."),
      messageRow("db''host", "42", "test", "counter", "0"),
      messageRow("db''host", "42", "test", "comment", "... so I''ll finish."),
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paramsOf(requests[5 + i])[0].second, "13");
    EXPECT_EQ(withTimesMarked(insertedRow(requests[5 + i])), expectedMessages[i]);
  }
  EXPECT_EQ(paramsOf(requests[8])[0].second, "12");
  EXPECT_EQ(withTimesMarked(insertedRow(requests[8])),
            "INSERT into quibJobExOutStandardInfo VALUES ('db''host','quibDummyProducer','42','build''box',"
            "'ExecPath','ExecUser','<t>','<t>','TStat','RetCode','<t>')");
  EXPECT_THAT(paramsOf(requests[9]), ElementsAre(Pair("producerId", "12")));
  EXPECT_THAT(paramsOf(requests[10]), ElementsAre(Pair("producerId", "13")));

  const auto start = valuesOf(insertedRow(requests[2]));
  const auto end = valuesOf(insertedRow(requests[8]));
  ASSERT_EQ(start.size(), 11u);
  ASSERT_EQ(end.size(), 11u);
  EXPECT_EQ(start[3], "build'box");
  EXPECT_EQ(end[6], start[6]) << "the end row repeats the start time";
  EXPECT_EQ(end[7], end[10]);
  EXPECT_GE(std::stol(start[6]), before);
  EXPECT_LE(std::stol(end[7]), after);
  EXPECT_GE(std::stol(end[7]) - std::stol(start[6]), 2) << "one pause of two seconds lies between them";

  EXPECT_THAT(dir.read("tolv.log"), HasSubstr("entering registerProducer with tableName: quibJobExOutStandardInfo"));
  struct stat log {};
  ASSERT_EQ(stat(dir.file("tolv.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 07777, 0600u) << "tolv.log holds replies and rows: its owner's only";
}

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int counterRows;
  const char* jobId;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ClientArgumentTest : public ClientTest, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(ClientArgumentTest, ArgumentsGiveCounterRowsAndJobId) {
  const ArgumentCase& c = GetParam();
  scriptRegistrations();
  const JobResult result = run(c.args);
  EXPECT_EQ(result.status, 0);
  std::string waits;
  for (int i = 0; i < c.counterRows; ++i) waits += "Waiting 2 seconds\n";
  EXPECT_EQ(result.out, waits);

  std::vector<std::string> messages;
  for (const auto& request : requestsFor(server, "insert")) {
    if (paramsOf(request)[0].second == "13") messages.push_back(withTimesMarked(insertedRow(request)));
  }
  std::vector<std::string> expected{messageRow("localhost", c.jobId, "test", "comment", "I''ve started...")};
  for (int i = 0; i < c.counterRows; ++i) {
    expected.push_back(messageRow("localhost", c.jobId, "test", "counter", std::to_string(i)));
  }
  expected.push_back(messageRow("localhost", c.jobId, "test", "comment", "... so I''ll finish."));
  EXPECT_THAT(messages, ElementsAreArray(expected));
  const auto registrations = requestsFor(server, "CircularBufferProducer");
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(paramsOf(registrations[1])[1].second, predicateFor("localhost", c.jobId));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ClientArgumentTest,
                         testing::Values(ArgumentCase{"none", {}, 1, "42"}, ArgumentCase{"zeros", {"0", "0"}, 1, "42"},
                                         ArgumentCase{"negative", {"-5", "-1"}, 1, "42"},
                                         ArgumentCase{"not_numbers", {"abc", "x"}, 1, "42"},
                                         ArgumentCase{"two_rows_job_7", {"2", "7", "ignored"}, 2, "7"},
                                         ArgumentCase{"number_prefix", {"1x", "08"}, 1, "8"}),
                         [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(ClientTest, HelpAndVersionAloneAnswerAndPublishNothing) {
  std::remove(dir.file("log4cpp.init").c_str());
  const JobResult help = run({"--help"}, {{"QUIB_HOSTNAME_FILE", dir.file("absent")}});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::StartsWith("Usage: tolv-job [iterations [job-id]]\n"));
  EXPECT_THAT(help.out, HasSubstr("Exit status"));
  const JobResult version = run({"--version"}, {{"QUIB_HOSTNAME_FILE", dir.file("absent")}});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("tolv-job [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  EXPECT_EQ(help.err + version.err, "");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, MissingHostNameFileEndsWithStatusOne) {
  const JobResult result = run({}, {{"QUIB_HOSTNAME_FILE", dir.file("absent")}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Can't get hostname\n\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, MissingLoggingConfigurationEndsWithStatus255) {
  std::remove(dir.file("log4cpp.init").c_str());
  const JobResult result = run({});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "Log4cpp Configure Problem Config File ./log4cpp.init does not exist or is unreadable\n");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, RefusedRegistrationEndsWithStatusTwoAndOneLine) {
  server.enqueue(cellReply("0"));
  const JobResult result = run({});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "tolv-job: error in registerproducer \n   Caused by:\n   Cannot register CircularBufferProducer for "
            "table: quibJobExOutStandardInfo\n");
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(operationsOf(server.requests()), ElementsAre("CircularBufferProducer"));
}

TEST_F(ClientTest, RefusedSecondRegistrationWithdrawsTheFirstProducer) {
  scriptRegistrations("0");
  const JobResult result = run({});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("Cannot register CircularBufferProducer for table: quibJobExOutMessage\n"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << "the chain's own lines only";
  const auto requests = server.requests();
  ASSERT_THAT(operationsOf(requests),
              ElementsAre("CircularBufferProducer", "setBufferSize", "insert", "CircularBufferProducer", "destroy"));
  EXPECT_THAT(paramsOf(requests[4]), ElementsAre(Pair("producerId", "12")));
}

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A failed request is printed with the exception chain on its lines, while what the servlet wrote
// in a message stays escaped: neither a line break nor a terminal control of its own.
TEST_F(ClientTest, AFailedRequestPrintsTheChainOnItsLines) {
  struct Case {
    const char* name;
    std::string inner;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"two levels", "fake failure level 2 in setBufferSize",
       {"setRemoteBufferSize error: fake failure level 1 in setBufferSize", "   Caused by:",
        "   fake failure level 2 in setBufferSize"}},
      {"a line and a level forged in the servlet's message",
       "level 2\n   Caused by:\n   forged\ntolv-job: also forged",
       {"setRemoteBufferSize error: fake failure level 1 in setBufferSize", "   Caused by:",
        "   level 2\\x0a   Caused by:\\x0a   forged\\x0atolv-job: also forged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer("setBufferSize",
                  Behaviour::reply(exceptionReply({{"ProducerException", "Servlet", "fake failure level 1 in setBufferSize", false},
                                                   {"SQLException", "Servlet", c.inner, false}})));
    const JobResult result = run({});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = linesOf(result.out);
    std::size_t found = 0;
    for (auto at = lines.begin(); (at = std::search(at, lines.end(), c.lines.begin(), c.lines.end())) != lines.end();
         ++at)
      ++found;
    EXPECT_EQ(found, 2u) << "once for each producer: " << result.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   Caused by:"), 2) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  }
}

TEST_F(ClientTest, HostNameIsTheFirstWordOfTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string hostName;
  };
  const Case cases[] = {
      {"one word", "box1\n", "box1"},
      {"blank lines and several words", "\n\n   box2 more words\nline2 x\n", "box2"},
      {"tab and no end of line", "\tbox3", "box3"},
      {"apostrophe", "it's\n", "it's"},
      {"longer than 63 bytes", std::string(70, 'h') + " next\n", std::string(63, 'h')},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer servlet;
    props.writeProducerProps(servlet.url("/servlet"));
    servlet.answer("CircularBufferProducer", cellReply("0"));
    servlet.answer("setBufferSize", cellReply("resized"));
    servlet.answer("insert", Behaviour::reply("inserted"));
    servlet.answer("destroy", cellReply("destroyed"));
    servlet.enqueue(cellReply("12"));
    dir.write("hostname", c.content);
    const JobResult result = run({});
    EXPECT_EQ(result.status, 2);
    const auto inserts = requestsFor(servlet, "insert");
    ASSERT_EQ(inserts.size(), 1u);
    const auto values = valuesOf(insertedRow(inserts[0]));
    ASSERT_EQ(values.size(), 11u);
    EXPECT_EQ(values[3], c.hostName);
  }
}

// Debian names its host-name file /etc/hostname; without QUIB_HOSTNAME_FILE the job finds a name
// there, or takes the system's own.
TEST_F(ClientTest, WithoutAHostNameFileTheDefaultChainGivesTheName) {
  scriptRegistrations("0");
  const JobResult result = run({}, {{"QUIB_HOSTNAME_FILE", ""}});
  EXPECT_EQ(result.status, 2) << result.out;
  const auto inserts = requestsFor(server, "insert");
  ASSERT_EQ(inserts.size(), 1u);
  const auto values = valuesOf(insertedRow(inserts[0]));
  ASSERT_EQ(values.size(), 11u);
  const std::optional<std::string> expected = defaultHostName();
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(values[3], *expected);
}

struct StopCase {
  const char* name;
  int signo;
  bool toGroup;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ClientStopTest : public ClientTest, public testing::WithParamInterface<StopCase> {};

TEST_P(ClientStopTest, StoppedJobStillPublishesItsEndAndWithdraws) {
  const StopCase& c = GetParam();
  scriptRegistrations();
  JobProcess job(dir, {"30"}, {{"QUIB_HOSTNAME_FILE", dir.file("hostname")}, {"QUIB_DATABASE_HOST", ""}});
  awaitRequests(6);  // both producers registered, the start message published
  awaitPause();
  job.signal(c.signo, c.toGroup);
  const JobResult result = job.wait();
  EXPECT_EQ(result.status, 128 + c.signo);
  EXPECT_EQ(result.out, "Waiting 2 seconds\n");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u) << "no counter row after the interrupted pause";
  const std::size_t n = requests.size();
  EXPECT_EQ(withTimesMarked(insertedRow(requests[n - 4])),
            messageRow("localhost", "42", "test", "comment", "... so I''ll finish."));
  EXPECT_THAT(withTimesMarked(insertedRow(requests[n - 3])), HasSubstr("'TStat','RetCode','<t>')"));
  EXPECT_THAT(paramsOf(requests[n - 3])[0].second, "12");
  EXPECT_EQ(requests[n - 2].operation, "destroy");
  EXPECT_EQ(requests[n - 1].operation, "destroy");
}

INSTANTIATE_TEST_SUITE_P(Signals, ClientStopTest,
                         testing::Values(StopCase{"sigterm", SIGTERM, false}, StopCase{"sigint_to_group", SIGINT, true}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolv::test
