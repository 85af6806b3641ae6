// The read paths that grow with what is stored, at 100,000 producers: the jobs list with a text
// filter (100,000 jobs, the filter matching one), the producers list and /metrics, each one
// request at a time over a kept connection; the figure is the time of one answer.
#include "BenchEnvironment.h"
#include "BenchTable.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolv::bench::escapedValue;
using tolv::bench::firstText;
using tolv::bench::PreparedGet;

constexpr int producerCount = 100000;
constexpr int registeringThreads = 4;

// Registers producers `first` to `last` - 1 of the message table, each for a job of its own.
void registerProducers(int port, int first, int last) {
  PreparedGet get(port, "/", true);
  for (int i = first; i < last; ++i) {
    get.retarget("/tolv/CircularBufferProducer?tableName=quibJobExOutMessage&predicate=" +
                 escapedValue("WHERE quibJobId='" + std::to_string(i) + "'") +
                 "&flags=0&terminationInterval=3600000");
    if (firstText(get()).empty()) throw std::runtime_error("registration refused");
  }
}

// One job's start row per producer, through one producer of the standard-info table.
void storeJobs(int port) {
  PreparedGet get(port, "/tolv/CircularBufferProducer?tableName=quibJobExOutStandardInfo&predicate=&flags=0"
                        "&terminationInterval=3600000", true);
  const std::string id = firstText(get());
  get.retarget("/tolv/setBufferSize?producerId=" + id + "&bufferSize=1000000");
  get();
  for (int job = 0; job < producerCount; job += 100) {
    std::string target = "/tolv/insert?producerId=" + id;
    for (int j = job; j < job + 100; ++j) {
      target += "&insert=" + escapedValue("INSERT into quibJobExOutStandardInfo VALUES ('db','bench','" +
                                          std::to_string(j) + "','node-" + std::to_string(j) +
                                          "','/bin/job','user','1790000000',NULL,NULL,NULL,'" +
                                          std::to_string(1790000000 + j) + "')");
    }
    get.retarget(target);
    if (firstText(get()) != "100") throw std::runtime_error("jobs refused");
  }
}

// The servlet with its 100,000 producers and jobs.
struct ManyProducers {
  ManyProducers() {
    std::vector<std::thread> threads;
    std::exception_ptr failed;
    for (int t = 0; t < registeringThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          registerProducers(process.port(), t * producerCount / registeringThreads,
                            (t + 1) * producerCount / registeringThreads);
        } catch (...) {
          failed = std::current_exception();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (failed) std::rethrow_exception(failed);
    storeJobs(process.port());
  }

  tolv::bench::ServletProcess process{"", {}, {"--keep-alive", "2000", "--max-producers", "200000",
                                               "--max-producers-per-user", "200000"}};
};

ManyProducers& manyProducers() {
  static ManyProducers servlet;
  return servlet;
}

// range(0): 0 the jobs list filtered by text, 1 the producers list, 2 /metrics.
void BM_ReadPath100k(benchmark::State& state) {
  static const char* const targets[] = {"/api/v1/jobs?q=NODE-99999&limit=100", "/api/v1/producers", "/metrics"};
  static const char* const expected[] = {"\"jobId\":\"99999\"", "\"producers\":[", "tolv_producers_active "};
  std::unique_ptr<PreparedGet> get;
  try {
    get = std::make_unique<PreparedGet>(manyProducers().process.port(), targets[state.range(0)], true);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if ((*get)().find(expected[state.range(0)]) == std::string::npos) {
      state.SkipWithError((std::string("unexpected answer to ") + targets[state.range(0)]).c_str());
      break;
    }
  }
  state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadPath100k)->DenseRange(0, 2)->UseRealTime();

}  // namespace
