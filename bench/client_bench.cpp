// tolv-job against tolv-servlet: the wall time of a run of N counter rows beyond its 2 x N seconds
// of pause (registration, every row, withdrawal, process start and exit).
#include "BenchEnvironment.h"
#include "ServletProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs tolv-job N in `directory` (its log4cpp.init and tolv.log live there); true on exit status 0.
bool runJob(const std::string& directory, int iterations) {
  const std::string count = std::to_string(iterations);
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(directory.c_str()) != 0) std::_Exit(127);
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::execl(TOLV_JOB_BINARY, "tolv-job", count.c_str(), "42", nullptr);
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ClientRun(benchmark::State& state) {
  const int iterations = static_cast<int>(state.range(0));
  static tolv::bench::ServletProcess servlet;
  tolv::bench::PropsDirectory props(servlet.url());
  std::ofstream(props.path() + "/HOSTNAME") << "benchhost\n";
  std::filesystem::copy_file(TOLV_CLIENT_LOG_CONFIG, props.path() + "/log4cpp.init");  // INFO into ./tolv.log
  ::setenv("QUIB_HOSTNAME_FILE", (props.path() + "/HOSTNAME").c_str(), 1);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!runJob(props.path(), iterations)) {
      state.SkipWithError("tolv-job failed");
      break;
    }
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["beyond_pause_ms"] = elapsed.count() - 2000.0 * iterations;
  }
}
BENCHMARK(BM_ClientRun)->Arg(1)->Arg(2)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
