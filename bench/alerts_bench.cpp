// The checks and their alerts. BM_AlertLatency: tolv-servlet with its default evaluation period
// (30 s) and a webhook channel to a receiver on loopback; 100 times, at spread phases, a failed run
// of a name of its own is inserted, and the time from the insert's answer to the alert's arrival is taken; the
// counter is the median. BM_CheckEvaluation: one evaluation pass over 10,000 job names with
// 100 finished runs each (1,000,000 runs) in a SQLite file, in-process, as a share of the
// evaluation period: under one "*" check (/0), and under 10,000 [[check]] entries that each name one
// job name with a schedule (/1). BM_InsertWhileEvaluating: 1-row heartbeat inserts from 4 threads
// into the store of those runs (each name with a running run), in-process: for one evaluation
// period of 30 s (the servlet's default) while an evaluator (with the alerts' recorder) goes round,
// beginning with its round; for 30 s without an evaluator; and for 10 s with rounds back to back (a
// period of 1 s, shorter than a round).
#include "BenchEnvironment.h"
#include "BenchTable.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include "Backends.h"
#include "alerts/AlertRecorder.h"
#include "checks/Evaluator.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/JobViews.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using tolv::bench::CurlGet;
using tolv::bench::escapedValue;
using tolv::bench::firstText;

// SQLite's memory statistics off before its first use, as tolv-servlet has them: kept, they take
// one global mutex on every allocation, and the evaluation's reads on several threads queue on it.
[[maybe_unused]] const int memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

constexpr int latencyRuns = 100;
constexpr double evaluationPeriod = 30;

// Takes the webhook's POSTs and notes when each name's alert arrived.
class Receiver {
 public:
  Receiver() {
    server_.Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
      const auto arrived = Clock::now();
      const auto document = nlohmann::json::parse(request.body, nullptr, false);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (document.is_object()) arrivals_.emplace(document.value("name", ""), arrived);
      }
      changed_.notify_all();
      response.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // When the alert of `name` arrived, waiting at most 10 s.
  std::optional<Clock::time_point> arrival(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_.count(name) > 0; });
    const auto found = arrivals_.find(name);
    if (found == arrivals_.end()) return std::nullopt;
    return found->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> arrivals_;
};

std::string failedRunRow(const std::string& name) {
  const std::string now = std::to_string(std::time(nullptr));
  return "INSERT into quibJobExOutStandardInfo VALUES ('bench','" + name + "','1','node','/bin/x','u','" + now +
         "','" + now + "','exited','3','" + now + "')";
}

void BM_AlertLatency(benchmark::State& state) {
  Receiver receiver;
  tolv::bench::TemporaryDirectory directory;
  const std::string checks = directory.path() + "/checks.toml";
  std::ofstream(checks) << "[[channel]]\nname = \"hook\"\nwebhook = \"" << receiver.url()
                        << "\"\n[[check]]\nname = \"*\"\nchannels = [\"hook\"]\n";
  tolv::bench::ServletProcess servlet("", {}, {"--checks", checks});
  CurlGet get(true);
  const std::string base = servlet.url();
  const std::string producer = firstText(get(base + "/CircularBufferProducer?tableName=quibJobExOutStandardInfo"
                                             "&predicate=&flags=0&terminationInterval=1200000"));
  if (producer.empty()) throw std::runtime_error("registration refused");
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < latencyRuns; ++i) {
      const std::string name = "job" + std::to_string(i);
      // Rows land at every phase of the evaluator's second, not just after its last look.
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 37 % 100 * 10));
      if (firstText(get(base + "/insert?producerId=" + producer + "&insert=" + escapedValue(failedRunRow(name))))
              .empty())
        throw std::runtime_error("insert refused");
      const auto stored = Clock::now();
      const auto arrived = receiver.arrival(name);
      latencies.push_back(arrived ? std::chrono::duration<double, std::milli>(*arrived - stored).count() : 10000.0);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["alert_latency_ms"] = latencies[latencies.size() / 2];
  state.counters["alert_latency_max_ms"] = latencies.back();
}
BENCHMARK(BM_AlertLatency)->Iterations(1)->Unit(benchmark::kSecond);

// 1,000,000 finished runs of 10,000 names written straight into the servlet's table.
void fillRuns(const std::string& path, int names, int runsPerName) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO quibJobExOutStandardInfo VALUES ('bench', ?1, ?2, 'node', '/bin/x', 'u', ?3, ?4, "
                     "'exited', ?5, ?4, 1)",
                     -1, &insert, nullptr);
  const long long t0 = 1718000000;
  for (int run = 0; run < runsPerName; ++run) {
    for (int name = 0; name < names; ++name) {
      const std::string start = std::to_string(t0 + run * 3600);
      const std::string end = std::to_string(t0 + run * 3600 + 60);
      const std::string job = "n" + std::to_string(name);
      const std::string id = std::to_string(run);
      sqlite3_bind_text(insert, 1, job.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, start.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, end.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, run % 7 == 6 ? "1" : "0", -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The store of the 1,000,000 runs, in a temporary directory, with the indexes the runs are read by.
struct StoredRuns {
  StoredRuns() : path(directory.path() + "/servlet.db") {
    using namespace vrk::servlet;
    const auto tables = parseTableFile(shippedTables);
    { Store created(openBackend(path), tables, QueryLimits()); }
    fillRuns(path, names, 100);
    store = std::make_unique<Store>(openBackend(path), tables, QueryLimits());
    views = std::make_unique<JobViews>(*store);
  }
  static constexpr int names = 10000;
  tolv::bench::TemporaryDirectory directory;
  std::string path;
  std::unique_ptr<vrk::servlet::Store> store;
  std::unique_ptr<vrk::servlet::JobViews> views;
};

// One "*" check, or a [[check]] for each name with an hourly schedule.
std::shared_ptr<const vrk::servlet::CheckSet> benchChecks(bool each) {
  using vrk::servlet::CheckSet;
  if (!each) return std::make_shared<CheckSet>(CheckSet::fromText("[[check]]\nname = \"*\"\n", "bench"));
  std::string text;
  for (int name = 0; name < StoredRuns::names; ++name)
    text += "[[check]]\nname = \"n" + std::to_string(name) + "\"\nevery = \"1h\"\n";
  return std::make_shared<CheckSet>(CheckSet::fromText(text, "bench"));
}

void BM_CheckEvaluation(benchmark::State& state) {
  using namespace vrk::servlet;
  StoredRuns runs;
  const auto checks = benchChecks(state.range(0) == 1);
  double seconds = 0;
  const auto namesStart = Clock::now();
  const std::size_t names = RunReader(*runs.store).names().size();
  state.counters["names_s"] = std::chrono::duration<double>(Clock::now() - namesStart).count();
  if (names != StoredRuns::names) throw std::runtime_error("not every name was read");
  for (auto _ : state) {
    Evaluator evaluator(*runs.store, checks, Seconds(30), nullptr);
    const auto start = Clock::now();
    evaluator.evaluateOnce();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (evaluator.changes().size() != StoredRuns::names) throw std::runtime_error("not every name was evaluated");
  }
  state.counters["pass_s"] = seconds;
  state.counters["period_share"] = seconds / evaluationPeriod;
}
BENCHMARK(BM_CheckEvaluation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

std::string startRow(const std::string& name, const std::string& jobId) {
  const std::string now = std::to_string(std::time(nullptr));
  return "INSERT into quibJobExOutStandardInfo VALUES ('bench','" + name + "','" + jobId + "','node','/bin/x','u','" +
         now + "',NULL,NULL,NULL,'" + now + "')";
}

// The runs' store with its alert log. Every name has a running run, and its state is recorded by a
// first round: the benchmark's heartbeats change no state, so that its rounds record nothing, as
// the rounds of a servlet that has been running for a while mostly do.
struct EvaluatedRuns {
  EvaluatedRuns() : log(runs.store->openAlertLog()) {
    using namespace vrk::servlet;
    const Caller caller;
    const long long producer = runs.store->registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    runs.store->setBufferSize(caller, producer, StoredRuns::names);
    for (int name = 0; name < StoredRuns::names; ++name)
      runs.store->insert(caller, producer, {startRow("n" + std::to_string(name), "running")});
    AlertRecorder recorder(*runs.store, *log, "http://127.0.0.1:1");
    Evaluator first(*runs.store, checks, Seconds(30), nullptr);
    first.recordTo(recorder);
    first.evaluateOnce();
  }
  StoredRuns runs;
  std::shared_ptr<const vrk::servlet::CheckSet> checks = benchChecks(false);
  std::unique_ptr<vrk::servlet::AlertLog> log;
};

EvaluatedRuns& evaluatedRuns() {
  static EvaluatedRuns runs;
  return runs;
}

// An evaluator going round every `period`, as in the servlet: with a recorder of its own, which
// takes the recorded states when the evaluator begins.
struct RunningEvaluator {
  RunningEvaluator(EvaluatedRuns& runs, int period)
      : recorder(*runs.runs.store, *runs.log, "http://127.0.0.1:1"),
        evaluator(*runs.runs.store, runs.checks, vrk::servlet::Seconds(period), nullptr) {
    evaluator.recordTo(recorder);
    evaluator.start();
  }
  vrk::servlet::AlertRecorder recorder;
  vrk::servlet::Evaluator evaluator;
};

// Heartbeats of the running runs, 1-row inserts from `threads` threads for `window`: how many.
long long heartbeatsFor(vrk::servlet::Store& store, int threads, std::chrono::seconds window) {
  using namespace vrk::servlet;
  std::atomic<long long> stored{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + window;
  std::vector<std::thread> inserters;
  for (int thread = 0; thread < threads; ++thread) {
    inserters.emplace_back([&, thread] {
      const Caller caller;
      const long long producer = store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
      long long count = 0;
      while (!failed && Clock::now() < end) {
        const std::string name = "n" + std::to_string((count * threads + thread) % StoredRuns::names);
        const std::string row = "INSERT into quibJobExOutMessage VALUES ('bench','" + name +
                                "','running','run','heartbeat','" + std::to_string(count++) + "','" +
                                std::to_string(std::time(nullptr)) + "')";
        if (store.insert(caller, producer, {row}) != 1) failed = true;
        ++stored;
      }
    });
  }
  for (std::thread& inserter : inserters) inserter.join();
  if (failed) throw std::runtime_error("an insert was refused");
  return stored;
}

// range(0): the evaluation period in seconds, 0 for no evaluator; range(1): the measured window in
// seconds. The evaluator starts with the window, so that a window of one period holds one round.
void BM_InsertWhileEvaluating(benchmark::State& state) {
  EvaluatedRuns& runs = evaluatedRuns();
  const int period = static_cast<int>(state.range(0));
  const std::chrono::seconds window(state.range(1));
  long long stored = 0;
  for (auto _ : state) {
    std::unique_ptr<RunningEvaluator> evaluator;
    if (period > 0) evaluator = std::make_unique<RunningEvaluator>(runs, period);
    stored += heartbeatsFor(*runs.runs.store, 4, window);
    state.SetIterationTime(static_cast<double>(window.count()));
  }
  state.SetItemsProcessed(stored);
}
// No evaluator; one every 30 s (the servlet's default period); rounds back to back (every second,
// each round longer than that).
BENCHMARK(BM_InsertWhileEvaluating)->Args({0, 30})->Args({30, 30})->Args({1, 10})->Iterations(1)->UseManualTime();

}  // namespace
