// The status views of tolv-servlet with 10,000 jobs stored (a start and an end row for half of
// them, a start row for the rest, two message rows each): one /api/v1/jobs page of 100 jobs over
// HTTP against a bare SQLite query of the same 100 standard-info rows on the same file; and insert
// throughput (1-row message inserts from 4 clients) while 10 clients poll /api/v1/jobs every
// second, against the same inserts without them; and `tolv jobs` against curl of the same page.
#include "BenchEnvironment.h"
#include "BenchTable.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolv::bench::CurlGet;
using tolv::bench::escapedValue;
using tolv::bench::firstText;

constexpr int jobCount = 10000;
constexpr int rowsPerRequest = 100;
constexpr int pageSize = 100;

std::string producer(CurlGet& get, const std::string& base, const std::string& table) {
  const std::string id = firstText(get(base + "/CircularBufferProducer?tableName=" + table +
                                  "&predicate=&flags=0&terminationInterval=1200000"));
  if (id.empty()) throw std::runtime_error("registration refused for " + table);
  get(base + "/setBufferSize?producerId=" + id + "&bufferSize=1000000");
  return id;
}

// Sends `rows` to the producer in requests of rowsPerRequest rows.
void insertAll(CurlGet& get, const std::string& base, const std::string& id, const std::vector<std::string>& rows) {
  for (std::size_t i = 0; i < rows.size(); i += rowsPerRequest) {
    std::string url = base + "/insert?producerId=" + id;
    for (std::size_t j = i; j < rows.size() && j < i + rowsPerRequest; ++j) url += "&insert=" + escapedValue(rows[j]);
    if (firstText(get(url)).empty()) throw std::runtime_error("insert refused");
  }
}

// The servlet with its 10,000 jobs, and a producer of message rows for the insert benchmark.
struct JobsServlet {
  JobsServlet() {
    CurlGet get(true);
    const std::string base = process.url();
    const long long t0 = 1790000000;
    std::vector<std::string> info;
    std::vector<std::string> messages;
    for (int job = 0; job < jobCount; ++job) {
      const std::string id = "'" + std::to_string(job) + "'";
      const std::string start = "'" + std::to_string(t0 + job) + "'";
      const std::string end = "'" + std::to_string(t0 + job + 30) + "'";
      const std::string common = "INSERT into quibJobExOutStandardInfo VALUES ('db','bench'," + id +
                                 ",'node','/bin/job','user'," + start + ",";
      info.push_back(common + "NULL,NULL,NULL," + start + ")");
      if (job % 2 == 0) info.push_back(common + end + ",'done','0'," + end + ")");
      for (int m = 0; m < 2; ++m)
        messages.push_back("INSERT into quibJobExOutMessage VALUES ('db','bench'," + id + ",'run','heartbeat','" +
                           std::to_string(m) + "'," + start + ")");
    }
    insertAll(get, base, producer(get, base, "quibJobExOutStandardInfo"), info);
    messageProducer = producer(get, base, "quibJobExOutMessage");
    insertAll(get, base, messageProducer, messages);
  }

  tolv::bench::ServletProcess process;
  std::string messageProducer;
};

JobsServlet& jobsServlet() {
  static JobsServlet servlet;
  return servlet;
}

void BM_JobsApiPage(benchmark::State& state) {
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    get = std::make_unique<tolv::bench::PreparedGet>(jobsServlet().process.port(),
                                                    "/api/v1/jobs?limit=" + std::to_string(pageSize));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    const std::string& body = (*get)();
    if (body.compare(0, 9, "{\"jobs\":[") != 0 || body.find("\"next\":\"") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + body.substr(0, 200)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_JobsApiPage)->UseRealTime();

// The same page of rows the plain way: the newest 100 standard-info rows, read-only, ordered by
// `order` (range(0) == 0: updateTime as a user of the table would write it; 1: the expression the
// servlet's own index holds, so that the index does the ordering).
void BM_JobsBareSqlitePage(benchmark::State& state) {
  sqlite3* opened = nullptr;
  sqlite3_open_v2(jobsServlet().process.database().c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, &sqlite3_close);
  const std::string sql =
      std::string("SELECT quibDatabaseHost, quibDatabaseName, quibJobId, hostName, execPath, execUser, startTime,"
                  " endTime, tStat, retCode, updateTime FROM quibJobExOutStandardInfo ORDER BY ") +
      (state.range(0) == 0 ? "updateTime" : "COALESCE(updateTime, '')") + " DESC LIMIT 100";
  for (auto _ : state) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db.get()));
      break;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    std::size_t bytes = 0;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      for (int column = 0; column < 11; ++column) {
        const unsigned char* text = sqlite3_column_text(statement.get(), column);
        bytes += text ? std::string(reinterpret_cast<const char*>(text)).size() : 0;
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_JobsBareSqlitePage)->Arg(0)->Arg(1)->UseRealTime();

// `argv` run to its end with its output to /dev/null; false when it failed.
bool ranQuietly(const std::vector<std::string>& argv) {
  std::vector<std::string> texts = argv;
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return error == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tolv jobs (its first 100 jobs, as a table for a script) against curl fetching the same JSON
// page: both a process started, one request, the answer written.
void BM_TolvJobsCommand(benchmark::State& state) {
  const std::string servlet = "http://127.0.0.1:" + std::to_string(jobsServlet().process.port());
  for (auto _ : state) {
    if (!ranQuietly({TOLV_CLI_BINARY, "--servlet", servlet, "jobs", "--limit", std::to_string(pageSize)})) {
      state.SkipWithError("tolv jobs failed");
      break;
    }
  }
}
BENCHMARK(BM_TolvJobsCommand)->UseRealTime();

void BM_CurlJobsPage(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(jobsServlet().process.port()) +
                          "/api/v1/jobs?limit=" + std::to_string(pageSize);
  for (auto _ : state) {
    if (!ranQuietly({"/usr/bin/curl", "-sf", url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlJobsPage)->UseRealTime();

// `count` clients, each sending GET /api/v1/jobs once a second until destroyed.
class Pollers {
 public:
  Pollers(int port, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port, i] { poll(port, i); });
  }
  ~Pollers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

 private:
  void poll(int port, int index) {
    tolv::bench::PreparedGet get(port, "/api/v1/jobs");
    // Spread over the second, as independent clients would be.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 * index);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopped_; })) {
      lock.unlock();
      try {
        get();
      } catch (const std::exception&) {
        // a poll that fails costs the servlet nothing more
      }
      lock.lock();
      next += std::chrono::seconds(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// 1-row message inserts; range(0) clients polling the jobs meanwhile.
void BM_InsertWhilePolled(benchmark::State& state) {
  static std::unique_ptr<Pollers> pollers;
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    JobsServlet& servlet = jobsServlet();
    get = std::make_unique<tolv::bench::PreparedGet>(
        servlet.process.port(),
        "/tolv/insert?producerId=" + servlet.messageProducer + "&insert=" +
            escapedValue("INSERT into quibJobExOutMessage VALUES ('db','bench','7','run','heartbeat','1','1')"));
    if (state.thread_index() == 0 && state.range(0) > 0)
      pollers = std::make_unique<Pollers>(servlet.process.port(), static_cast<int>(state.range(0)));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if (firstText((*get)()) != "1") {
      state.SkipWithError("an insert was refused");
      break;
    }
  }
  if (state.thread_index() == 0) pollers.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertWhilePolled)->Arg(0)->Arg(10)->Threads(4)->MinTime(3)->UseRealTime();

}  // namespace
