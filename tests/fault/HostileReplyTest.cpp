// Hostile replies beyond what the converter's own tests check: that no file named by a reply is
// even opened (watched with inotify), and that entity expansion and replies of millions of
// elements leave memory bounded.
// tests/transport/XMLConverterTest.cpp checks what comes back for the same kinds of reply.
#include "FixtureServer.h"

#include <info/TolvException>
#include <info/XMLConverter>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolv::test {
namespace {

using vrk::info::TolvException;
using vrk::info::XMLConverter;

// Watches files for being opened or read.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  void watch(const std::string& path) { ASSERT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0); }
  bool touched() const {
    char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

class HostileReplyTest : public testing::Test {
 protected:
  HostileReplyTest() { props.writeConverterProps(); }

  std::string file(const std::string& name, const std::string& content) {
    props.writeRaw(name, content);
    return props.path() + "/" + name;
  }

  // Converts `xml`: a result or a TolvException, and nothing else, may come back.
  static void convert(const std::string& xml) {
    try {
      XMLConverter converter;
      converter.convertXMLResponse(xml);
    } catch (const TolvException&) {
    }
  }

  PropsDir props;
};

TEST_F(HostileReplyTest, OpensNoFileTheReplyNames) {
  const std::string secret = file("secret.txt", "TOLV-SECRET");
  const std::string dtd = file("hostile.dtd", "<!ENTITY leak SYSTEM \"" + secret + "\">");
  const std::string schema = file("hostile.xsd", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>");
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  const std::string body = "<XMLException source=\"S\"><message>&leak;</message></XMLException></reply>";
  const std::string replies[] = {
      "<!DOCTYPE reply [<!ENTITY leak SYSTEM \"file://" + secret + "\">]><reply xmlns=\"urn:tolv:reply\">" + body,
      "<!DOCTYPE reply SYSTEM \"" + dtd + "\"><reply xmlns=\"urn:tolv:reply\">" + body,
      "<reply xmlns=\"urn:tolv:reply\"" + xsi + " xsi:schemaLocation=\"urn:tolv:reply " + schema + "\">" + body,
      "<reply" + xsi + " xsi:noNamespaceSchemaLocation=\"" + schema + "\">" + body,
  };
  {
    OpenWatch control;  // the watch itself sees an open
    control.watch(secret);
    std::ifstream(secret).get();
    ASSERT_TRUE(control.touched());
  }
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    OpenWatch watch;
    watch.watch(secret);
    watch.watch(dtd);
    watch.watch(schema);
    convert(reply);
    EXPECT_FALSE(watch.touched());
  }
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(HostileReplyTest, EntityExpansionKeepsMemoryBounded) {
  std::string doctype = "<!DOCTYPE reply [<!ENTITY l0 \"lollollollollollollollollol\">";
  for (int level = 1; level <= 12; ++level) {
    doctype += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) doctype += "&l" + std::to_string(level - 1) + ";";
    doctype += "\">";
  }
  const std::string reply = doctype + "]><reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>&l12;"
                                      "</column></rowMetaData></resultSet></reply>";
  convert(resultSetReply({"warm-up"}, {}));
  const long before = peakResidentKiB();
  convert(reply);
  // Unbounded, 12 levels would need terabytes; bounded, a sanitizer build needs about 90 MiB.
  EXPECT_LT(peakResidentKiB() - before, 256 * 1024) << "KiB more at the peak";
}

// The most columns and the most rows a reply may have, every row empty: 62 KB of reply. A cell
// for every column of every row would be 2 million strings (over 64 MB); the rows hold only the
// cells the reply gives.
TEST_F(HostileReplyTest, EmptyRowsCostNoCellPerColumn) {
  std::vector<std::string> columns(XMLConverter::maxColumns, "c");
  std::string reply = resultSetReply(columns, {});
  std::string rows;
  for (std::size_t i = 0; i < XMLConverter::maxRows; ++i) rows += "<row/>";
  reply.insert(reply.size() - std::string("</resultSet></reply>").size(), rows);
  convert(resultSetReply({"warm-up"}, {}));
  const long before = peakResidentKiB();
  XMLConverter converter;
  vrk::info::ResultSet result = converter.convertXMLResponse(reply);
  EXPECT_LT(peakResidentKiB() - before, 24 * 1024) << "KiB more at the peak, for a reply of " << reply.size() << " bytes";
  ASSERT_TRUE(result.next());
  EXPECT_EQ(result.getString(static_cast<int>(XMLConverter::maxColumns)), "") << "a missing cell reads as empty";
}

// One figure of /proc/self/status ("VmRSS", "VmHWM"), in KiB; -1 when absent.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak of resident memory (VmHWM) from the present size.
bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A reply of `head`, `count` times `piece` and `tail`, built in one buffer.
std::string replyOf(const std::string& head, const std::string& piece, std::size_t count, const std::string& tail) {
  std::string reply;
  reply.reserve(head.size() + piece.size() * count + tail.size());
  reply += head;
  for (std::size_t i = 0; i < count; ++i) reply += piece;
  return reply += tail;
}

std::string repeated(const std::string& piece, std::size_t count) { return replyOf("", piece, count, ""); }

// A reply of up to 64 MiB holds millions of empty elements, and parsed each costs some 250 bytes
// of tree: a 63 MB reply of "<cell/>" took 2.3 GB. Such replies are refused by the look at the
// markup before the parser builds anything: standard error stays silent (the parser would report
// the reply's schema errors there) and the peak memory grows by far less than the reply's size.
// Replies at the bounds are converted.
TEST_F(HostileReplyTest, RepliesPastTheirSizeBoundsAreRefusedBeforeParsing) {
  const std::string head = "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>a</column></rowMetaData>";
  const std::string columnsHead = "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData>";
  const std::string tail = "</resultSet></reply>";
  const std::size_t big = 63u * 1000u * 1000u;  // bytes, below the 64 MiB of a reply
  const std::size_t columns = XMLConverter::maxColumns;
  const std::string fullRow = "<row>" + repeated("<cell/>", columns) + "</row>";
  const std::string nestedRow = "<row><cell>" + repeated("<x/>", XMLConverter::maxCells / 10) + "</cell></row>";
  struct Case {
    const char* name;
    std::function<std::string()> reply;
    std::string refusal;  // empty: converted
  };
  const Case cases[] = {
      {"63 MB of empty cells in one row", [&] { return replyOf(head + "<row>", "<cell/>", big / 7, "</row>" + tail); },
       "Reply refused: a row holds more than 200 cells"},
      {"63 MB of rows of 200 empty cells", [&] { return replyOf(head, fullRow, big / fullRow.size(), tail); },
       "Reply refused: it holds more than 10000 rows"},
      {"63 MB of empty rows", [&] { return replyOf(head, "<row/>", big / 6, tail); },
       "Reply refused: it holds more than 10000 rows"},
      {"63 MB of elements beside the rows", [&] { return replyOf(head, "<x/>", big / 4, tail); },
       "Reply refused: it holds more than 4096 elements outside its rows"},
      {"63 MB of comments beside the rows", [&] { return replyOf(head, "<!---->", big / 7, tail); },
       "Reply refused: it holds more than 4096 elements outside its rows"},
      {"elements nested in the cells of 10 rows", [&] { return replyOf(head, nestedRow, 10, "<row><!----></row>" + tail); },
       "Reply refused: its rows hold more than 2000000 cells"},
      {"201 columns", [&] { return replyOf(columnsHead, "<column>c</column>", columns + 1, "</rowMetaData>" + tail); },
       "Reply refused: a rowMetaData holds more than 200 columns"},
      {"10,001 rows", [&] { return replyOf(head, "<row><cell>1</cell></row>", XMLConverter::maxRows + 1, tail); },
       "Reply refused: it holds more than 10000 rows"},
      {"201 cells in a row", [&] { return replyOf(head + "<row>", "<cell>1</cell>", columns + 1, "</row>" + tail); },
       "Reply refused: a row holds more than 200 cells"},
      {"10,000 rows", [&] { return replyOf(head, "<row><cell>1</cell></row>", XMLConverter::maxRows, tail); }, ""},
      {"200 columns and 200 cells",
       [&] {
         return replyOf(columnsHead, "<column>c</column>", columns,
                        "</rowMetaData><row>" + repeated("<cell>1</cell>", columns) + "</row>" + tail);
       },
       ""},
  };
  convert(resultSetReply({"warm-up"}, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply();
    const std::size_t bytes = reply.size();
    ASSERT_TRUE(resetResidentPeak());
    const long before = statusKiB("VmRSS");
    testing::internal::CaptureStderr();
    std::string refusal;
    std::size_t rows = 0;
    try {
      XMLConverter converter;
      vrk::info::ResultSet result = converter.convertXMLResponse(std::move(reply));
      while (result.next()) ++rows;
    } catch (const TolvException& e) {
      refusal = e.what();
      EXPECT_EQ(e.getType(), "XMLConverterException");
      EXPECT_EQ(e.getSource(), "API");
    }
    const long growth = statusKiB("VmHWM") - before;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal, c.refusal);
    if (c.refusal.empty()) {
      EXPECT_GT(rows, 0u);
      continue;
    }
    EXPECT_EQ(err, "") << "the reply was parsed";
    EXPECT_LT(growth, 16 * 1024) << "KiB more at the peak, for a reply of " << bytes << " bytes";
    RecordProperty(std::string("peak KiB: ") + c.name, std::to_string(growth));
  }
}

}  // namespace
}  // namespace tolv::test
