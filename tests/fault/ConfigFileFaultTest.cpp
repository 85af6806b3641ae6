// Malformed and oversized configuration files: .props files read through PropertyGetter and the
// converter, and host-name files read by tolv-job. None may crash anything; each gives the result
// its header documents.
#include "FixtureServer.h"
#include "JobProcess.h"
#include "MisbehavingServer.h"

#include <info/PropertyGetter>
#include <info/TolvException>
#include <info/XMLConverter>
#include <propertyutil/Properties>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>
#include <optional>
#include <random>

namespace tolv::test {
namespace {

using vrk::info::PropertyGetter;
using vrk::info::TolvException;

std::string randomBytes(size_t count) {
  std::mt19937 random(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The value of `key` in <component>.props as PropertyGetter loads it; nullopt when absent.
std::optional<std::string> loaded(const std::string& component, const std::string& key) {
  PropertyGetter getter(component);
  const char* value = Properties_getProperty(getter.getProperties(), key.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(PropsFileFaultTest, OddFilesLoadAsDocumented) {
  const std::string big(10u << 20, 'v');
  const std::string longKey(1u << 20, 'k');
  std::string continued = "k=";
  for (int i = 0; i < 100000; ++i) continued += "a\\\n   ";
  continued += "b\n";
  struct Case {
    const char* name;
    std::string content;
    std::string key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"binary garbage", randomBytes(1u << 20) + "\nkey=after\n", "key", "after"},
      {"10 MiB value", "big=" + big + "\n", "big", big},
      {"1 MiB key", longKey + "=v\n", longKey, "v"},
      {"100000 continuation lines", continued, "k", std::string(100000, 'a') + "b"},
      {"backslash at the end of the file", "k=v\\", "k", std::nullopt},
      {"NUL inside a value", std::string("k=a\0b\n", 6), "k", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropsDir props;
    props.writeRaw("Odd.props", c.content);
    EXPECT_EQ(loaded("Odd", c.key), c.value);
  }
}

// A directory, or a FIFO without a writer (which must not hold the lookup), in place of the file
// gives an empty store at once.
TEST(PropsFileFaultTest, ADirectoryOrAFifoInPlaceOfTheFileGivesAnEmptyStore) {
  for (auto make : {+[](const char* path) { return mkdir(path, 0700); }, +[](const char* path) { return mkfifo(path, 0600); }}) {
    PropsDir props;
    ASSERT_EQ(make((props.path() + "/Odd.props").c_str()), 0);
    PropertyGetter getter("Odd");
    ASSERT_NE(getter.getProperties(), nullptr);
    EXPECT_EQ(Properties_size(getter.getProperties()), 0);
  }
}

TEST(PropsFileFaultTest, ConverterWithAnUnusableSchemaLocationThrowsOrConverts) {
  const std::string locations[] = {std::string(10u << 20, '/'), randomBytes(4096), "/nonexistent/reply.xsd", ""};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location.substr(0, 40));
    PropsDir props;
    props.writeRaw("XMLConverter.props", "schemaLocation=" + location + "\n");
    try {
      vrk::info::XMLConverter converter;
      converter.convertXMLResponse(resultSetReply({"a"}, {{"1"}}));
    } catch (const TolvException&) {
    } catch (...) {
      ADD_FAILURE() << "escaped: " << abi::__cxa_current_exception_type()->name();
    }
  }
}

// Percent-decodes a request target.
std::string decoded(const std::string& target) {
  std::string text;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      text += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += target[i];
    }
  }
  return text;
}

// The host name written into the start row when tolv-job reads `hostFile` (created by `make`).
std::string hostInStartRow(void (*make)(const std::string& path)) {
  MisbehavingServer server(Misbehaviour::None);
  WorkDir dir;
  dir.write("log4cpp.init", "priority root INFO\nappender root pattern file ./tolv.log %m%n\n");
  dir.write("CircularBufferProducer.props", "producerServletLocation=" + server.url() + "\n");
  dir.write("XMLConverter.props", "schemaLocation=" + replySchemaPath() + "\n");
  make(dir.file("HOSTNAME"));
  JobResult result = runJob(dir, {"1"}, {{"HEAD_PATH", dir.path()}, {"QUIB_HOSTNAME_FILE", dir.file("HOSTNAME")}});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const auto& connection : server.connections()) {
    const std::string row = decoded(connection.target);
    const std::string before = "','42','", after = "','ExecPath'";
    const size_t start = row.find(before), end = row.find(after);
    if (connection.operation == "insert" && start != std::string::npos && end != std::string::npos)
      return row.substr(start + before.size(), end - start - before.size());
  }
  ADD_FAILURE() << "no start row arrived";
  return "";
}

void write(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

TEST(HostNameFileFaultTest, OddFilesGiveTheDocumentedHostName) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string host;
  };
  const Case cases[] = {
      {"empty file", [](const std::string& path) { write(path, ""); }, ""},
      {"only blanks", [](const std::string& path) { write(path, " \n\t\r\n"); }, ""},
      {"10 MiB word", [](const std::string& path) { write(path, std::string(10u << 20, 'h')); }, std::string(63, 'h')},
      // The name is a C string: a NUL byte ends it.
      {"binary bytes", [](const std::string& path) { write(path, std::string("a'\xff\x01z\0y rest", 11)); },
       "a''\xff\x01z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostInStartRow(c.make), c.host);
  }
}

// What is not a regular file is refused at once, as a file that cannot be opened is: nothing is
// read from a device, and a FIFO without a writer does not hold the job.
TEST(HostNameFileFaultTest, NonRegularFilesAreRefusedAtOnce) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"/dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    c.make(dir.file("HOSTNAME"));
    JobResult result = runJob(dir, {"1"}, {{"QUIB_HOSTNAME_FILE", dir.file("HOSTNAME")}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Can't get hostname\n\n");
  }
}

}  // namespace
}  // namespace tolv::test
