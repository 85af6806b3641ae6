/*
 * Measures how far a piece of work raises a process's resident memory. peakMemoryOf forks,
 * executes this program anew with the work and row count as arguments, and reads a number from its
 * standard output through a pipe. In that process peakMemoryChild takes a baseline, does the work
 * and prints the growth.
 */
#include "PeakMemory.h"

#include "XmlReference.h"

#include <info/XMLConverter>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tolv::bench {

namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(field);
  // The colon test keeps a name from matching a longer field that begins alike. The kernel gives
  // these values in kB, hence the factor 1024.
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line[length] == ':')
      return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
  return 0;
}

// Makes VmHWM restart from the current resident set.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int peakMemoryChild(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string work = argv[1];
  std::string reply = resultSetReply(std::strtoull(argv[2], nullptr, 10));
  bareDomParse(resultSetReply(1), true);  // loads and initialises every library before the baseline
  // The reply is already built here, so it belongs to the baseline and not to the growth.
  resetPeak();
  std::size_t before = statusBytes("VmRSS");
  if (work == "parse") {
    bareDomParse(reply, true);
  } else if (work == "convert") {
    vrk::info::XMLConverter converter;
    converter.convertXMLResponse(reply);
  } else {
    return 2;
  }
  std::size_t peak = statusBytes("VmHWM");
  // The sizes are unsigned, so a peak below the baseline would wrap to a huge number without this
  // test.
  std::printf("%zu\n", peak > before ? peak - before : 0);
  return 0;
}

std::size_t peakMemoryOf(const std::string& work, std::size_t rows) {
  int output[2];
  if (::pipe(output) != 0) throw std::runtime_error("peak memory: pipe");
  std::string count = std::to_string(rows);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    const char* args[] = {"tolv-bench", kPeakMemoryMode, work.c_str(), count.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    // Reached when execv fails. _Exit skips the parent's inherited exit handlers, and the non-zero
    // status makes the parent throw.
    std::_Exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[64];
  // End of file comes once no write end is open, which is why the parent closed its own copy
  // first.
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    throw std::runtime_error("peak memory: the measuring child failed");
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace tolv::bench
