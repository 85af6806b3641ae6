// tolv-servlet: rows stored per second with 1 and 8 concurrent producers, sending single-row,
// 40-row and 100-row "insert" requests. The rows go to a compact table of three short columns,
// declared at registration, so that 100 rows (about 6.5 KB of URL) fit the 8 KB request line that
// cpp-httplib accepts. References: raw SQLite inserts into the same table with the servlet's
// settings (WAL, synchronous=NORMAL, a prepared statement, one transaction per request), and an
// HTTP server of the same kind (cpp-httplib, configured as the servlet) answering a fixed reply to
// the same clients.
#include "BenchEnvironment.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include <httplib.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using tolv::bench::CurlGet;
using tolv::bench::escapedValue;

const char* const tableDesc = "host TEXT, name TEXT, value TEXT";
const char* const predicate = "WHERE (host='h1')";

// About 64 bytes of URL each: a quoted text and two numbers.
std::string row(int i) { return "INSERT into benchRow VALUES ('h1',2," + std::to_string(i) + ")"; }

// "<path>/insert?producerId=<id>&insert=...", `rows` rows.
std::string insertTarget(const std::string& base, const std::string& producerId, int rows) {
  std::string target = base + "/insert?producerId=" + producerId;
  for (int i = 0; i < rows; ++i) target += "&insert=" + escapedValue(row(i));
  return target;
}

// The text of the first `element` of a reply, or "" when there is none.
std::string firstText(const std::string& reply, const std::string& element = "cell") {
  size_t start = reply.find("<" + element + ">");
  size_t end = reply.find("</" + element + ">");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  start += element.size() + 2;
  return reply.substr(start, end - start);
}

tolv::bench::ServletProcess& servlet() {
  static tolv::bench::ServletProcess process;
  return process;
}

std::string registeredProducer(CurlGet& get) {
  std::string id = firstText(get(servlet().url() + "/CircularBufferProducer?tableName=benchRow&tableDesc=" +
                                 escapedValue(tableDesc) + "&predicate=" + escapedValue(predicate) +
                                 "&flags=0&terminationInterval=1200000"));
  if (id.empty() || id == "0") throw std::runtime_error("registration refused");
  return id;
}

void BM_ServletInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  CurlGet get(true);
  std::string target;
  try {
    target = insertTarget(servlet().url(), registeredProducer(get), rows);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string stored = std::to_string(rows);
  for (auto _ : state) {
    std::string reply = get(target);
    if (firstText(reply) != stored) {
      state.SkipWithError(("the servlet did not store the rows: " + firstText(reply, "message")).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ServletInsert)->Arg(1)->Arg(40)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

// An HTTP server as the servlet sets its own up (see servlet/main.cpp), answering every operation
// with the servlet's reply to a one-row insert.
class FixedReplyHttpServer {
 public:
  FixedReplyHttpServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.set_tcp_nodelay(true);
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    server_.set_keep_alive_timeout(5);
    server_.set_payload_max_length(64 * 1024);
    server_.Get("/tolv/([^/]+)", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>rowsStored</column></rowMetaData>"
          "<row><cell>1</cell></row></resultSet></reply>",
          "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");  // listens already: early requests wait in the backlog
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixedReplyHttpServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tolv"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_FixedReplyServer(benchmark::State& state) {
  static FixedReplyHttpServer server;
  CurlGet get(true);
  const std::string target = insertTarget(server.url(), "1", 1);
  for (auto _ : state) benchmark::DoNotOptimize(get(target));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedReplyServer)->Threads(1)->Threads(8)->UseRealTime();

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The servlet's benchmark table, filled the plain way.
void BM_RawSqliteInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  static tolv::bench::TemporaryDirectory directory;
  const std::string path = directory.path() + "/raw-" + std::to_string(rows) + ".db";
  sqlite3* opened = nullptr;
  sqlite3_open(path.c_str(), &opened);
  Database db(opened, &sqlite3_close);
  sqlite3_stmt* prepared = nullptr;
  bool ready = run(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                             "CREATE TABLE IF NOT EXISTS benchRow (host TEXT, name TEXT, value TEXT,"
                             " tolvProducerId INTEGER)") &&
               sqlite3_prepare_v2(db.get(), "INSERT INTO benchRow VALUES (?1, ?2, ?3, ?4)", -1, &prepared,
                                  nullptr) == SQLITE_OK;
  Statement insert(prepared, &sqlite3_finalize);
  if (!ready) {
    state.SkipWithError(sqlite3_errmsg(db.get()));
    return;
  }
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
    if (!run(db.get(), "COMMIT")) state.SkipWithError(sqlite3_errmsg(db.get()));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RawSqliteInsert)->Arg(1)->Arg(40)->Arg(100)->UseRealTime();

}  // namespace
