// Reading the host name: the first word of a bounded head of a regular file, and the chain of
// default files that ends in the system's own name.
#include "HostName.h"
#include "JobProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

namespace tolv::test {
namespace {

TEST(HostNameFromFile, ReadsTheFirstWordOfTheFilesHead) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> host;
  };
  // Both an empty file and a word past byte 4096 give an empty string, not nullopt: the file could
  // be read, it just held no word. The NUL case passes its length, 5, because a string built from
  // the bare literal would already stop at "ab" and test nothing.
  const Case cases[] = {
      {"one word", "buildhost\n", "buildhost"},
      {"leading blank lines and several words", "\n \t\r\n  first second\nthird", "first"},
      {"empty file", "", ""},
      {"a NUL byte ends the word", std::string("ab\0cd", 5), "ab"},
      {"long word cut to 63 bytes", std::string(10000, 'h'), std::string(63, 'h')},
      {"a word after the first 4 KiB is not read", std::string(4096, ' ') + "late", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.write("hostname", c.content);
    EXPECT_EQ(hostNameFromFile(dir.file("hostname")), c.host);
  }
}

TEST(HostNameFromFile, RefusesWhatIsNotAReadableRegularFile) {
  WorkDir dir;
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("missing"), dir.file("directory"), dir.file("fifo"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hostNameFromFile(path), std::nullopt);
  }
}

TEST(DefaultHostName, TakesTheFirstFileWithAWordThenTheSystemsName) {
  WorkDir dir;
  dir.write("empty", "\n");
  dir.write("first", "alpha\n");
  dir.write("second", "beta\n");
  // One byte more than gethostname is told about, and zero-filled, so the name stays terminated
  // even if the call fills all the space it was given.
  char system[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(system, sizeof system - 1), 0);

  EXPECT_EQ(defaultHostName({dir.file("missing"), dir.file("second")}), "beta");
  EXPECT_EQ(defaultHostName({dir.file("first"), dir.file("second")}), "alpha");
  // A file holding only a line break is passed over just like a missing one. The system's name is
  // cut to 63 bytes, as a word from a file is.
  EXPECT_EQ(defaultHostName({dir.file("missing"), dir.file("empty")}), std::string(system).substr(0, 63));
}

}  // namespace
}  // namespace tolv::test
