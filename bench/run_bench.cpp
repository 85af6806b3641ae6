// tolv-run: pass-through throughput of 1 GiB against `cat FILE | cat`, which has the same extra
// pipe stage and does nothing else; of 256 MiB on a pseudo-terminal against `script -qc cat`,
// which puts a pseudo-terminal of its own between the terminal and the command as tolv-run does; and the time from tolv-run's start to the command's start
// against a plain fork and exec. tolv-run publishes to a real tolv-servlet meanwhile.
#include "BenchEnvironment.h"
#include "ServletProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr long long kFileBytes = 1LL << 30;
constexpr long long kTerminalBytes = 256LL << 20;

long long monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// `bytes` of 64-byte text lines in the file `name` of a directory of the run's, written once.
std::string writeLinesFile(const std::string& name, long long bytes) {
  static tolv::bench::TemporaryDirectory directory;
  const std::string file = directory.path() + "/" + name;
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    std::string line = "line " + std::to_string(i) + " of the benchmark's output ";
    line.resize(63, '.');
    block += line + "\n";
  }
  block.resize(1u << 20);
  std::ofstream out(file, std::ios::binary);
  for (long long written = 0; written < bytes; written += static_cast<long long>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return file;
}

// 1 GiB of 64-byte text lines.
const std::string& bigFile() {
  static const std::string path = writeLinesFile("lines.txt", kFileBytes);
  return path;
}

// A servlet and the .props naming it, for every tolv-run of these benchmarks.
void useServlet() {
  static tolv::bench::ServletProcess servlet;
  static tolv::bench::PropsDirectory props(servlet.url());
  props.activate();
}

// Starts `argv` with standard input from `in` and output to `out` (-1: /dev/null), error to
// /dev/null; returns its pid, or -1.
pid_t start(const std::vector<std::string>& argv, int in, int out) {
  static const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : nowhere, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : nowhere, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, nowhere, STDERR_FILENO);
  std::vector<std::string> texts = argv;
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RunPassThrough(benchmark::State& state) {
  const std::string& file = bigFile();
  useServlet();
  for (auto _ : state) {
    if (!succeeded(start({TOLV_RUN_BINARY, "--", "/bin/cat", file}, -1, -1))) {
      state.SkipWithError("tolv-run -- cat failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_RunPassThrough)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatPipeCat(benchmark::State& state) {
  const std::string& file = bigFile();
  for (auto _ : state) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t first = start({"/bin/cat", file}, -1, pipe[1]);
    ::close(pipe[1]);
    const pid_t second = start({"/bin/cat"}, pipe[0], -1);
    ::close(pipe[0]);
    if (!succeeded(first) || !succeeded(second)) {
      state.SkipWithError("cat | cat failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CatPipeCat)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runs `argv` as a session leader on a new pseudo-terminal (its standard input, output and error,
// its controlling terminal), as a shell would on a user's terminal; reads and drops everything it
// writes there until its end. True when it exited 0.
bool runOnTerminal(const std::vector<std::string>& argv) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char path[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
    if (master >= 0) ::close(master);
    return false;
  }
  const winsize size{50, 160, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &size);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, path, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> texts = argv;
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  static char bytes[64 * 1024];
  // Until the last writer closes the terminal (EIO); the byte count only bounds the loop.
  for (long long total = 0; error == 0 && total < 64 * kTerminalBytes;) {
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) break;
    total += got;
  }
  ::close(master);
  return error == 0 && succeeded(pid);
}

const std::string& terminalFile() {
  static const std::string path = writeLinesFile("terminal-lines.txt", kTerminalBytes);
  return path;
}

void BM_RunTerminalPassThrough(benchmark::State& state) {
  const std::string& file = terminalFile();
  useServlet();
  for (auto _ : state) {
    if (!runOnTerminal({TOLV_RUN_BINARY, "--", "/bin/cat", file})) {
      state.SkipWithError("tolv-run -- cat on a terminal failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTerminalBytes);
}
BENCHMARK(BM_RunTerminalPassThrough)->Iterations(1)->Unit(benchmark::kMillisecond);

// script(1) puts a pseudo-terminal between the terminal and the command as tolv-run does.
void BM_ScriptCat(benchmark::State& state) {
  const std::string& file = terminalFile();
  for (auto _ : state) {
    if (!runOnTerminal({"/usr/bin/script", "-qc", "/bin/cat " + file, "/dev/null"})) {
      state.SkipWithError("script -qc cat failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTerminalBytes);
}
BENCHMARK(BM_ScriptCat)->Iterations(1)->Unit(benchmark::kMillisecond);

// Microseconds from the start of `argv` until its command printed its first clock reading.
double startLatencyUs(const std::vector<std::string>& argv) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const long long before = monotonicNanoseconds();
  const pid_t pid = start(argv, -1, pipe[1]);
  ::close(pipe[1]);
  char text[64] = {};
  ssize_t got = 0;
  for (ssize_t n; got < static_cast<ssize_t>(sizeof text) - 1 &&
                  (n = ::read(pipe[0], text + got, sizeof text - 1 - static_cast<std::size_t>(got))) > 0;) {
    got += n;
  }
  ::close(pipe[0]);
  if (!succeeded(pid) || got <= 0) return -1;
  return static_cast<double>(std::atoll(text) - before) / 1000.0;
}

// Both starts, alternated, in one benchmark, so that the machine's drift falls on both alike.
void BM_RunStartLatency(benchmark::State& state) {
  useServlet();
  double ours = 0;
  double plain = 0;
  for (auto _ : state) {
    const double wrapped = startLatencyUs({TOLV_RUN_BINARY, "--", TOLV_BENCH_CLOCK_BINARY});
    const double direct = startLatencyUs({TOLV_BENCH_CLOCK_BINARY});
    if (wrapped < 0 || direct < 0) {
      state.SkipWithError("a start failed");
      break;
    }
    ours += wrapped;
    plain += direct;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["tolv_run_us"] = ours / runs;
  state.counters["fork_exec_us"] = plain / runs;
  state.counters["extra_ms"] = (ours - plain) / runs / 1000.0;
}
BENCHMARK(BM_RunStartLatency)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
