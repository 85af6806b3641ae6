// tolv-servlet: rows stored per second with 1 and 8 concurrent producers, sending single-row,
// 40-row and 100-row "insert" requests to a compact table of three short columns declared at
// registration. The clients are raw-socket GETs of requests built once (one connection per
// request, as producers send them), so that the servlet's cost is what is measured; each benchmark
// reports the CPU time per request of its clients and of the servlet. References: raw SQLite
// inserts into the same table with the servlet's settings (WAL, synchronous=NORMAL, a prepared
// statement, one transaction per request), plain and with the index and buffer trim the servlet's
// store keeps, and the servlet's own HTTP server (same settings) answering a fixed reply to the
// same clients.
#include "BenchEnvironment.h"
#include "BenchTable.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include "http/HttpServer.h"

#include <sqlite3.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using tolv::bench::CurlGet;
using tolv::bench::firstText;
using tolv::bench::insertTarget;
using tolv::bench::registeredProducer;

tolv::bench::ServletProcess& servlet() {
  static tolv::bench::ServletProcess process;
  return process;
}

// A servlet keeping connections open for 1 s between requests.
tolv::bench::ServletProcess& keepingServlet() {
  static tolv::bench::ServletProcess process("", {}, {"--keep-alive", "1000"});
  return process;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU time per request of this benchmark's clients, and of the server over the same stretch:
// `serverCpuSeconds` reads the server's CPU time; with `sharesProcess` it is this process's, which
// holds the clients too, and their share is taken off. Each thread reports its share, so that the
// averages are per request.
class CpuPerRequest {
 public:
  CpuPerRequest(std::function<double()> serverCpuSeconds, bool sharesProcess)
      : serverCpuSeconds_(std::move(serverCpuSeconds)),
        sharesProcess_(sharesProcess),
        clientStart_(threadCpuSeconds()),
        serverStart_(serverCpuSeconds_()) {}

  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const double requests = static_cast<double>(state.iterations());
    const double threads = static_cast<double>(state.threads());
    const double client = (threadCpuSeconds() - clientStart_) * 1e6 / requests;
    // Every thread saw about the same stretch of the server's time and 1/threads of its requests.
    double server = (serverCpuSeconds_() - serverStart_) * 1e6 / (requests * threads);
    if (sharesProcess_) server -= client;
    state.counters["client_cpu_us"] = benchmark::Counter(client, benchmark::Counter::kAvgThreads);
    state.counters["server_cpu_us"] = benchmark::Counter(server, benchmark::Counter::kAvgThreads);
  }

 private:
  std::function<double()> serverCpuSeconds_;
  bool sharesProcess_;
  double clientStart_;
  double serverStart_;
};

// Each thread a producer of its own sending requests of `rows` rows, over a connection of their
// own or over one kept open.
void servletInsert(benchmark::State& state, tolv::bench::ServletProcess& process, bool keepAlive) {
  const int rows = static_cast<int>(state.range(0));
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    CurlGet registration(true);
    get = std::make_unique<tolv::bench::PreparedGet>(
        process.port(), insertTarget("/tolv", registeredProducer(registration, process.url()), rows), keepAlive);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string stored = std::to_string(rows);
  CpuPerRequest cpu([&process] { return process.cpuSeconds(); }, false);
  for (auto _ : state) {
    const std::string& reply = (*get)();
    if (firstText(reply) != stored) {
      state.SkipWithError(("the servlet did not store the rows: " + firstText(reply, "message")).c_str());
      break;
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_ServletInsert(benchmark::State& state) { servletInsert(state, servlet(), false); }
BENCHMARK(BM_ServletInsert)->Arg(1)->Arg(40)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

void BM_ServletInsertKeepAlive(benchmark::State& state) { servletInsert(state, keepingServlet(), true); }
BENCHMARK(BM_ServletInsertKeepAlive)->Arg(1)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

// The servlet's HTTP server with the servlet's settings, answering every request with the
// servlet's reply to a one-row insert.
class FixedReplyHttpServer {
 public:
  FixedReplyHttpServer()
      : server_(vrk::servlet::HttpServer::Settings(), &answer,
                [](int status, const std::string&, const vrk::servlet::HttpRequest&) {
                  vrk::servlet::HttpResponse refused;
                  refused.status = status;
                  return refused;
                }) {}
  int port() const { return server_.port(); }

 private:
  static vrk::servlet::HttpResponse answer(const vrk::servlet::HttpRequest&) {
    vrk::servlet::HttpResponse response;
    response.body =
        "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>rowsStored</column></rowMetaData>"
        "<row><cell>1</cell></row></resultSet></reply>";
    return response;
  }

  vrk::servlet::HttpServer server_;
};

void BM_FixedReplyServer(benchmark::State& state) {
  static FixedReplyHttpServer server;
  tolv::bench::PreparedGet get(server.port(), insertTarget("/tolv", "1", 1));
  CpuPerRequest cpu(&processCpuSeconds, true);
  for (auto _ : state) benchmark::DoNotOptimize(get());
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedReplyServer)->Threads(1)->Threads(8)->UseRealTime();

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* prepared = nullptr;
  return sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) == SQLITE_OK ? prepared : nullptr;
}

// The rows a producer keeps by default in the servlet.
constexpr int servletBufferRows = 100;

// The servlet's benchmark table filled with `state.range(0)` rows per transaction. With
// `asServletStores`, the table has what the servlet's store keeps for every published table (the
// producer column NOT NULL and its index), and each transaction ends trimming the producer's rows to
// the servlet's default buffer as the servlet does (find the oldest row kept, delete the range
// below it); without, it is a plain table filled the plain way.
void rawSqliteInsert(benchmark::State& state, bool asServletStores) {
  const int rows = static_cast<int>(state.range(0));
  static tolv::bench::TemporaryDirectory directory;
  const std::string path =
      directory.path() + "/raw-" + std::to_string(rows) + (asServletStores ? "-kept" : "") + ".db";
  sqlite3* opened = nullptr;
  sqlite3_open(path.c_str(), &opened);
  Database db(opened, &sqlite3_close);
  const char* const schema =
      asServletStores ? "CREATE TABLE IF NOT EXISTS benchRow (host TEXT, name TEXT, value TEXT,"
                        " tolvProducerId INTEGER NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS benchRowProducer ON benchRow (tolvProducerId)"
                      : "CREATE TABLE IF NOT EXISTS benchRow (host TEXT, name TEXT, value TEXT,"
                        " tolvProducerId INTEGER)";
  bool ready = run(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") && run(db.get(), schema);
  Statement insert(ready ? prepare(db.get(), "INSERT INTO benchRow VALUES (?1, ?2, ?3, ?4)") : nullptr,
                   &sqlite3_finalize);
  Statement oldestKept(ready ? prepare(db.get(), "SELECT rowid FROM benchRow WHERE tolvProducerId = 1"
                                                 " ORDER BY rowid LIMIT 1 OFFSET ?1")
                             : nullptr,
                       &sqlite3_finalize);
  Statement trim(ready ? prepare(db.get(), "DELETE FROM benchRow WHERE tolvProducerId = 1 AND rowid < ?1")
                       : nullptr,
                 &sqlite3_finalize);
  if (!insert || !oldestKept || !trim) {
    state.SkipWithError(sqlite3_errmsg(db.get()));
    return;
  }
  long long kept = 0;
  const char* values[] = {"h1", "2", nullptr};
  for (auto _ : state) {
    run(db.get(), "BEGIN");
    for (int i = 0; i < rows; ++i) {
      std::string value = std::to_string(i);
      values[2] = value.c_str();
      for (int column = 0; column < 3; ++column)
        sqlite3_bind_text(insert.get(), column + 1, values[column], -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert.get(), 4, 1);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
      sqlite3_reset(insert.get());
    }
    kept += rows;
    if (asServletStores && kept > servletBufferRows) {
      sqlite3_bind_int64(oldestKept.get(), 1, kept - servletBufferRows);
      if (sqlite3_step(oldestKept.get()) == SQLITE_ROW) {
        sqlite3_bind_int64(trim.get(), 1, sqlite3_column_int64(oldestKept.get(), 0));
        if (sqlite3_step(trim.get()) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
        kept -= sqlite3_changes(db.get());
        sqlite3_reset(trim.get());
      }
      sqlite3_reset(oldestKept.get());
    }
    if (!run(db.get(), "COMMIT")) state.SkipWithError(sqlite3_errmsg(db.get()));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_RawSqliteInsert(benchmark::State& state) { rawSqliteInsert(state, false); }
BENCHMARK(BM_RawSqliteInsert)->Arg(1)->Arg(40)->Arg(100)->UseRealTime();

void BM_RawSqliteBufferInsert(benchmark::State& state) { rawSqliteInsert(state, true); }
BENCHMARK(BM_RawSqliteBufferInsert)->Arg(100)->UseRealTime();

}  // namespace
