// Hostile replies beyond what the converter's own tests check: that no file named by a reply is
// even opened (watched with inotify), and that entity expansion leaves memory bounded.
// tests/transport/XMLConverterTest.cpp checks what comes back for the same kinds of reply.
#include "FixtureServer.h"

#include <info/TolvException>
#include <info/XMLConverter>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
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

// 5,000 columns and 5,000 empty rows: 75 KB of reply. A cell for every column of every row would
// be 25 million strings (about 800 MB); the rows hold only the cells the reply gives.
TEST_F(HostileReplyTest, EmptyRowsCostNoCellPerColumn) {
  std::vector<std::string> columns;
  for (int i = 0; i < 5000; ++i) columns.push_back("c");
  std::string reply = resultSetReply(columns, {});
  std::string rows;
  for (int i = 0; i < 5000; ++i) rows += "<row/>";
  reply.insert(reply.size() - std::string("</resultSet></reply>").size(), rows);
  convert(resultSetReply({"warm-up"}, {}));
  const long before = peakResidentKiB();
  XMLConverter converter;
  vrk::info::ResultSet result = converter.convertXMLResponse(reply);
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB more at the peak, for a reply of " << reply.size() << " bytes";
  ASSERT_TRUE(result.next());
  EXPECT_EQ(result.getString(5000), "") << "a missing cell reads as empty";
}

}  // namespace
}  // namespace tolv::test
