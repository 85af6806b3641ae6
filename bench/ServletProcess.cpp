/*
 * Runs tolv-servlet as a child process and learns its URL from the first line it prints. The
 * constructor forks and reads that line through a pipe; port() and cpuSeconds() then work from the
 * URL and the child's pid. stop() serves both the destructor and a failed start, and resets pid_
 * and output_ so that a second call does nothing.
 */
#include "ServletProcess.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tolv::bench {

namespace {

// The first line the child writes, waiting at most `timeoutMs`.
std::string firstLine(int fd, int timeoutMs) {
  std::string line;
  pollfd readable{fd, POLLIN, 0};
  char c;
  while (::poll(&readable, 1, timeoutMs) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  // End of output or a timeout ends the loop too, so the line may be empty or cut short; the
  // constructor checks its prefix.
  return line;
}

}  // namespace

ServletProcess::ServletProcess() : ServletProcess("") {}

ServletProcess::ServletProcess(const std::string& db, const std::vector<int>& cpus,
                               const std::vector<std::string>& options)
    : database_(db.empty() ? directory_.path() + "/servlet.db" : db) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  for (int cpu : cpus) CPU_SET(cpu, &allowed);
  const std::string accessLog = directory_.path() + "/access.log";
  std::vector<std::string> arguments = {"tolv-servlet", "--listen", "127.0.0.1:0", "--db", database_,
                                        "--access-log", accessLog};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, which must not change until execv has
  // run.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int output[2];
  if (::pipe(output) != 0) throw std::runtime_error("tolv-servlet: pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    // Set in the child, so that the benchmark keeps its own CPUs; the mask survives execv. _Exit
    // skips the exit handlers and stream buffers copied from the parent.
    if (!cpus.empty() && ::sched_setaffinity(0, sizeof allowed, &allowed) != 0) std::_Exit(126);
    ::execv(TOLV_SERVLET_BINARY, argv.data());
    std::_Exit(127);
  }
  ::close(output[1]);
  output_ = output[0];  // kept open until the end, so that a later line cannot kill the servlet
  url_ = firstLine(output_, 10000);
  if (url_.compare(0, 7, "http://") != 0) {
    stop();
    throw std::runtime_error("tolv-servlet did not start");
  }
}

ServletProcess::~ServletProcess() { stop(); }

int ServletProcess::port() const {
  size_t colon = url_.rfind(':');
  return std::atoi(url_.c_str() + colon + 1);
}

double ServletProcess::cpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::atof(field.c_str());
  // With 100 ticks a second, utime 200 and stime 50 give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void ServletProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

}  // namespace tolv::bench
