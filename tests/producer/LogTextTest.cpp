// What outside text becomes on its way into log records and onto standard output: one line, no
// control bytes, no password, at most 64 KiB. The unit cases first, then whole producer runs
// against a servlet whose URL holds a password and whose replies hold hostile texts.
#include "FixtureServer.h"
#include "LogCapture.h"

#include <info/CircularBufferProducer>
#include <info/LogText>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolv::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using vrk::info::CircularBufferProducer;
using vrk::info::LogText;

TEST(LogTextPrintable, EscapesControlBytesOtherThanTab) {
  struct Case {
    const char* name;
    std::string text;
    std::string printable;
  };
  const Case cases[] = {
      {"plain text and UTF-8", "caf\xc3\xa9 a\\b\tc", "caf\xc3\xa9 a\\b\tc"},
      {"a forged record", "x\nINFO BaseProducer - forged", "x\\nINFO BaseProducer - forged"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"terminal title and clear", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control in UTF-8", "\xc2\x9b" "2J \xc2\xa0", "\\xc2\\x9b2J \xc2\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogText::printable(c.text), c.printable);
  }
}

TEST(LogTextPrintable, CutsAt64KiBWithTheFullLength) {
  EXPECT_EQ(LogText::printable(std::string(LogText::maxBytes, 'a')), std::string(LogText::maxBytes, 'a'));
  EXPECT_EQ(LogText::printable(std::string(70000, 'a')),
            std::string(LogText::maxBytes, 'a') + " [cut, 70000 bytes in all]");
  // Escapes count as what they become, and none is split.
  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "\n";
  const std::string cut = LogText::printable(lines);
  std::string escaped;
  for (std::size_t i = 0; i < LogText::maxBytes / 2; ++i) escaped += "\\n";
  EXPECT_EQ(cut, escaped + " [cut, 40000 bytes in all]");
}

TEST(LogTextInert, WritesLineBreaksAndBackslashesAsHexToo) {
  EXPECT_EQ(LogText::inert("a\nb\r\\n\tc\x1b[2J"), "a\\x0ab\\x0d\\x5cn\tc\\x1b[2J");
  // Nothing of it can pass for a separator, as it stands nor once printable() has written it.
  const std::string forged = LogText::inert("x\n   Caused by:\n   y \\n   Caused by:\\n   z");
  EXPECT_EQ(forged.find('\n'), std::string::npos);
  EXPECT_EQ(LogText::printable(forged).find("\\n"), std::string::npos) << LogText::printable(forged);
}

TEST(LogTextChain, KeepsTheChainsLinesAndEscapesEachLevel) {
  const std::string a = "\n   Caused by:\n   ";
  const std::string b = "   \nCaused by:\n   ";
  struct Case {
    const char* name;
    std::string what;
    std::string chain;
  };
  const Case cases[] = {
      {"one level", "no table", "no table"},
      {"two levels", "outer" + a + "inner", "outer" + a + "inner"},
      {"three levels, both separators", "m1" + b + "m2" + a + "m3", "m1" + b + "m2" + a + "m3"},
      {"control bytes in a level", "out\x1b]0;t\x07" + a + "in\rner\nx", "out\\x1b]0;t\\x07" + a + "in\\rner\\nx"},
      {"a cause of an empty message", a + "inner", a + "inner"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogText::chain(c.what), c.chain);
  }
}

TEST(LogTextWithoutPassword, MasksOnlyThePasswordOfTheAuthority) {
  struct Case {
    std::string url;
    std::string masked;
  };
  const Case cases[] = {
      {"http://monitor:s3cr3t@host:8080/servlet", "http://monitor:***@host:8080/servlet"},
      {"https://a:b:c@host/x?y=1", "https://a:***@host/x?y=1"},
      {"http://monitor@host/servlet", "http://monitor@host/servlet"},
      {"http://host/path@x:y", "http://host/path@x:y"},
      {"not a url:pw@x", "not a url:pw@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LogText::withoutPassword(c.url), c.masked);
  }
}

const char* const kCategories[] = {"BaseProducer", "CircularBufferProducer", "ServletConnection", "XMLConverter",
                                   "ResultSetMetaData"};

// Every record of every API category, at DEBUG.
class AllRecords {
 public:
  AllRecords() {
    for (const char* name : kCategories) captures_.push_back(std::make_unique<LogCapture>(name));
  }
  std::vector<std::string> records() const {
    std::vector<std::string> all;
    for (const auto& capture : captures_) {
      const auto records = capture->records();
      all.insert(all.end(), records.begin(), records.end());
    }
    return all;
  }
  std::string text() const {
    std::string joined;
    for (const auto& record : records()) joined += record + "\n";
    return joined;
  }

 private:
  std::vector<std::unique_ptr<LogCapture>> captures_;
};

class ProducerRunTest : public testing::Test {
 protected:
  void SetUp() override {
    props.writeConverterProps();
    answerProducerOperations(server);
  }

  // Every operation of a producer, from registration to withdrawal; returns its standard output.
  std::string runProducer() {
    testing::internal::CaptureStdout();
    {
      CircularBufferProducer producer("tbl", "WHERE (a='b')", 0);
      producer.setRemoteBufferSize(3);
      producer.getRemoteBufferSize();
      producer.insert("INSERT into tbl VALUES ('b')");
      producer.execute("SELECT 1");
      producer.getStatus();
      producer.setTerminationInterval("0000001000");
      producer.setLocalBufferSize(1);
      producer.insert("INSERT into tbl VALUES ('b')");
    }
    return testing::internal::GetCapturedStdout();
  }

  FixtureServer server;
  PropsDir props;
};

TEST_F(ProducerRunTest, NoRecordHoldsTheServletsPassword) {
  props.writeProducerProps("http://monitor:s3cr3t@127.0.0.1:" + std::to_string(server.port()) + "/servlet");
  AllRecords log;
  const std::string out = runProducer();
  ASSERT_EQ(server.requests().back().operation, "destroy");
  EXPECT_THAT(log.text(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(log.text(), HasSubstr("monitor:***@127.0.0.1")) << "the URL is logged, masked";
  EXPECT_THAT(out, Not(HasSubstr("s3cr3t")));
}

TEST_F(ProducerRunTest, HostileTextsStayOneLineAndInert) {
  props.writeProducerProps(server.url("/servlet"));
  const std::string forged = "x\nINFO BaseProducer - forged: y";
  server.answer("getStatus", Behaviour::reply(resultSetReply({"status"}, {{forged}})));
  server.answer("insert", Behaviour::reply(std::string(1u << 20, 'i')));
  // XML 1.1 may carry an escape character; U+009B is the one-character CSI.
  server.answer("setBufferSize",
                Behaviour::reply("<?xml version=\"1.1\"?><reply xmlns=\"urn:tolv:reply\"><XMLException type=\"T\" "
                                 "source=\"S\" isRecoverable=\"false\"><message>&#x1b;]0;owned&#x7;&#x9b;"
                                 "2J</message></XMLException></reply>"));
  AllRecords log;
  const std::string out = runProducer();

  for (const std::string& record : log.records()) {
    EXPECT_EQ(record.find_first_of("\n\r\x1b\x07"), std::string::npos) << record.substr(0, 200);
    EXPECT_THAT(record, Not(HasSubstr("\xc2\x9b")));
    EXPECT_LE(record.size(), LogText::maxBytes + 200) << record.substr(0, 200);
  }
  EXPECT_THAT(log.text(), HasSubstr("x\\nINFO BaseProducer - forged: y"));
  EXPECT_THAT(log.text(), HasSubstr("INFO transmit response: iiii"));
  EXPECT_THAT(log.text(), HasSubstr(" [cut, 1048576 bytes in all]"));
  EXPECT_THAT(out, HasSubstr("toped:\\x1b]0;owned\\x07\\xc2\\x9b2J\n"));
  EXPECT_THAT(out, HasSubstr("setRemoteBufferSize error: \\x1b]0;owned\\x07\\xc2\\x9b2J\n"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tolv::test
