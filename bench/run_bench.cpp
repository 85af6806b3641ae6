// tolv-run: pass-through throughput of 1 GiB against `cat FILE | cat`, which has the same extra
// pipe stage and does nothing else, and the time from tolv-run's start to the command's start
// against a plain fork and exec. tolv-run publishes to a real tolv-servlet meanwhile.
#include "BenchEnvironment.h"
#include "ServletProcess.h"

#include <fcntl.h>
#include <spawn.h>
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

long long monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// 1 GiB of 64-byte text lines, written once.
const std::string& bigFile() {
  static tolv::bench::TemporaryDirectory directory;
  static const std::string path = [] {
    const std::string file = directory.path() + "/lines.txt";
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) {
      std::string line = "line " + std::to_string(i) + " of the benchmark's output ";
      line.resize(63, '.');
      block += line + "\n";
    }
    block.resize(1u << 20);
    std::ofstream out(file, std::ios::binary);
    for (long long written = 0; written < kFileBytes; written += static_cast<long long>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return file;
  }();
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
