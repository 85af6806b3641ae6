// tolv-servlet on PostgreSQL: rows stored per second by 8 concurrent producers in 1-row and
// 100-row "insert" requests, against raw libpq clients that run the servlet's own insert statement
// (the same prepared statement, parameters and server, one connection each); and three servlets
// on one database against one, with 24 producers spread over them, each servlet on a CPU of its
// own (see BM_PostgresReplicas). The servers are throwaway ones
// (scripts/pg-throwaway): one with fsync off, where a commit's flush costs nothing (the case of a
// disk with a write cache that survives power loss), and one with the defaults (fsync on), where
// every figure is bounded by how many commits share a flush of the disk.
#include "BenchEnvironment.h"
#include "BenchTable.h"
#include "RawHttp.h"
#include "ServletProcess.h"

#include "postgres/Postgres.h"
#include "postgres/PostgresBackend.h"
#include "store/Store.h"

#include <libpq-fe.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tolv::bench::CurlGet;
using tolv::bench::firstText;
using tolv::bench::insertTarget;

// The run's PostgreSQL server, stopped when the program ends.
class BenchServer {
 public:
  explicit BenchServer(bool durable) {
    const std::string options = durable ? "" : "TOLV_PG_OPTIONS='-c fsync=off' ";
    std::unique_ptr<FILE, decltype(&pclose)> start(
        popen((options + TOLV_PG_THROWAWAY + " start " + directory_.path() + "/pg " + std::to_string(getpid())).c_str(),
              "r"),
        &pclose);
    char line[512] = {};
    if (!start || !fgets(line, sizeof line, start.get())) throw std::runtime_error("no PostgreSQL server");
    conninfo_ = line;
    while (!conninfo_.empty() && conninfo_.back() == '\n') conninfo_.pop_back();
  }
  ~BenchServer() { std::system((std::string(TOLV_PG_THROWAWAY) + " stop " + directory_.path() + "/pg").c_str()); }
  const std::string& conninfo() const { return conninfo_; }

 private:
  tolv::bench::TemporaryDirectory directory_;
  std::string conninfo_;
};

BenchServer& server(bool durable) {
  static BenchServer fast(false);
  static BenchServer safe(true);
  return durable ? safe : fast;
}

// A servlet keeping connections open for 1 s between requests, on the database of server(false).
tolv::bench::ServletProcess& keepingServlet() {
  static tolv::bench::ServletProcess process(server(false).conninfo(), {}, {"--keep-alive", "1000"});
  return process;
}

// `count` servlets on the database of server(durable), started once.
std::vector<std::unique_ptr<tolv::bench::ServletProcess>>& servlets(std::size_t count, bool durable) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<tolv::bench::ServletProcess>> running[2];
  std::lock_guard<std::mutex> lock(mutex);
  auto& these = running[durable ? 1 : 0];
  while (these.size() < count)
    these.push_back(std::make_unique<tolv::bench::ServletProcess>(server(durable).conninfo()));
  return these;
}

std::string registeredProducer(const tolv::bench::ServletProcess& servlet) {
  CurlGet get(true);
  return tolv::bench::registeredProducer(get, servlet.url());
}

// Sends `get`, an insert of `rows` rows, until the benchmark ends.
void insertUntilDone(benchmark::State& state, tolv::bench::PreparedGet& get, int rows) {
  const std::string stored = std::to_string(rows);
  for (auto _ : state) {
    if (firstText(get()) != stored) {
      state.SkipWithError("the servlet did not store the rows");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Each thread a producer of its own on servlet (thread index mod `count`).
void insertThroughServlets(benchmark::State& state, std::size_t count, int rows, bool durable) {
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    const auto& servlet = *servlets(count, durable)[static_cast<std::size_t>(state.thread_index()) % count];
    get = std::make_unique<tolv::bench::PreparedGet>(servlet.port(),
                                                     insertTarget("/tolv", registeredProducer(servlet), rows));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  insertUntilDone(state, *get, rows);
}

// Arguments: rows per request, durable (fsync on).
void BM_PostgresServletInsert(benchmark::State& state) {
  insertThroughServlets(state, 1, static_cast<int>(state.range(0)), state.range(1) != 0);
}
BENCHMARK(BM_PostgresServletInsert)->Args({1, 0})->Args({100, 0})->Args({1, 1})->Args({100, 1})->Threads(8)->UseRealTime();

// 1-row requests from 8 producers, each over one connection kept open, against a servlet that
// keeps them (fsync off).
void BM_PostgresServletInsertKeepAlive(benchmark::State& state) {
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    auto& servlet = keepingServlet();
    get = std::make_unique<tolv::bench::PreparedGet>(servlet.port(),
                                                     insertTarget("/tolv", registeredProducer(servlet), 1), true);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  insertUntilDone(state, *get, 1);
}
BENCHMARK(BM_PostgresServletInsertKeepAlive)->Threads(8)->UseRealTime();

// The servlet's statement for an insert request (without a budget per user, as the servlet runs),
// sent by libpq itself: a producer registered through the servlet, the rows' arrays built once,
// the servlet's default bound of a producer's bytes, one prepared statement per request.
void BM_RawPostgresInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool durable = state.range(1) != 0;
  std::string producer;
  try {
    producer = registeredProducer(*servlets(1, durable)[0]);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(server(durable).conninfo().c_str()), &PQfinish);
  vrk::servlet::TableDeclaration table;
  table.name = "benchRow";
  table.columns = {{"host", "TEXT"}, {"name", "TEXT"}, {"value", "TEXT"}};
  const std::string sql = vrk::servlet::PostgresBackend::storeStatement(table);
  std::unique_ptr<PGresult, decltype(&PQclear)> prepared(PQprepare(connection.get(), "insert", sql.c_str(), 0, nullptr),
                                                         &PQclear);
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    state.SkipWithError(PQerrorMessage(connection.get()));
    return;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)>(PQexec(connection.get(), "SET synchronous_commit = on"), &PQclear);
  std::vector<std::optional<std::string>> hosts, names, values;
  for (int i = 0; i < rows; ++i) {
    hosts.emplace_back("h1");
    names.emplace_back("2");
    values.emplace_back(std::to_string(i));
  }
  const auto array = [](const std::vector<std::optional<std::string>>& column) {
    std::vector<const std::optional<std::string>*> cells;
    for (const auto& cell : column) cells.push_back(&cell);
    return vrk::servlet::pgArray(cells);
  };
  const std::vector<std::string> parameters = {producer, std::to_string(rows), array(hosts), array(names),
                                               array(values), std::to_string(vrk::servlet::Quotas().maxRowBytesPerProducer)};
  std::vector<const char*> pointers;
  for (const auto& parameter : parameters) pointers.push_back(parameter.c_str());
  for (auto _ : state) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecPrepared(connection.get(), "insert", static_cast<int>(pointers.size()), pointers.data(), nullptr,
                       nullptr, 0),
        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || std::string(PQgetvalue(result.get(), 0, 0)) != "1" ||
        std::string(PQgetvalue(result.get(), 0, 1)) != "1") {
      state.SkipWithError(PQerrorMessage(connection.get()));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RawPostgresInsert)->Args({1, 0})->Args({100, 0})->Args({1, 1})->Args({100, 1})->Threads(8)->UseRealTime();
// The database's own rate for the replicas' load: as many raw clients as they have producers.
BENCHMARK(BM_RawPostgresInsert)->Args({1, 0})->Threads(24)->UseRealTime();

// Several servlets on one machine stand for servlets on machines of their own: on a machine of
// 12 CPUs or more, replica i runs on CPU i only and the clients on the CPUs from 3 on, so that
// each servlet has a share of its own that the others cannot take, and the clients and the
// database have the rest (the database's raw rate under the same load is a figure of the table).
// Unpinned, the servlets, the clients and the database share every CPU, and one servlet already
// takes what three would.
constexpr int replicaCpus = 1;
constexpr int mostReplicas = 3;

bool replicasPinned() { return ::sysconf(_SC_NPROCESSORS_ONLN) >= 12; }

std::vector<std::unique_ptr<tolv::bench::ServletProcess>>& replicas(std::size_t count) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<tolv::bench::ServletProcess>> running;
  std::lock_guard<std::mutex> lock(mutex);
  while (running.size() < count) {
    std::vector<int> cpus;
    if (replicasPinned())
      for (int i = 0; i < replicaCpus; ++i) cpus.push_back(static_cast<int>(running.size()) * replicaCpus + i);
    running.push_back(std::make_unique<tolv::bench::ServletProcess>(server(false).conninfo(), cpus));
  }
  return running;
}

// Keeps the calling thread off the replicas' CPUs.
void keepOffTheReplicas() {
  if (!replicasPinned()) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  for (long cpu = replicaCpus * mostReplicas; cpu < ::sysconf(_SC_NPROCESSORS_ONLN); ++cpu)
    CPU_SET(static_cast<int>(cpu), &allowed);
  ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
}

// 24 producers of 1-row requests, spread over 1 or 3 servlets on the same database.
void BM_PostgresReplicas(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  keepOffTheReplicas();
  std::unique_ptr<tolv::bench::PreparedGet> get;
  try {
    const auto& servlet = *replicas(count)[static_cast<std::size_t>(state.thread_index()) % count];
    get = std::make_unique<tolv::bench::PreparedGet>(servlet.port(), insertTarget("/tolv", registeredProducer(servlet), 1));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  insertUntilDone(state, *get, 1);
}
BENCHMARK(BM_PostgresReplicas)->Arg(1)->Arg(3)->Threads(24)->UseRealTime();

}  // namespace
