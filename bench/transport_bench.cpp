// One producer request against the plain ways of making it. The same loopback server, answering
// the same small fixed reply, serves every side.
#include "BenchEnvironment.h"
#include "LoopbackServer.h"
#include "RawHttp.h"
#include "XmlReference.h"

#include <info/CircularBufferProducer>
#include <info/TolvException>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using tolv::bench::LoopbackServer;

// A one-row reply: the first cell (1) serves as the connection id of the registration and as the
// remote buffer size.
struct Setting {
  // Members are initialised in the order they stand: server comes first because props needs its
  // base URL, and row comes before insertTarget, which holds it escaped.
  LoopbackServer server{tolv::bench::resultSetReply(1)};
  tolv::bench::PropsDirectory props{server.baseUrl()};
  std::string row = "INSERT into quibJobExOutMessage VALUES ('localhost','quibDummyProducer','42','test',"
                    "'counter','0','1700000000');";
  std::string insertTarget = "/insert?producerId=1&insert=" + tolv::bench::escapedValue(row);
  std::string bufferSizeTarget = "/getBufferSize?producerId=1";
};

// Built on the first call and shared by every benchmark here, so all sides talk to one server.
// Call it before registered(): the producer is given no address, so the active props have to name
// this server.
Setting& setting() {
  static Setting shared;
  shared.props.activate();
  return shared;
}

// A registered producer, or null (the benchmark then reports why).
std::unique_ptr<vrk::info::CircularBufferProducer> registered(benchmark::State& state) {
  try {
    return std::make_unique<vrk::info::CircularBufferProducer>("quibJobExOutMessage", "WHERE (x='y')", 0);
  } catch (const vrk::info::TolvException& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void BM_RawSocketGet(benchmark::State& state) {
  Setting& s = setting();
  for (auto _ : state) benchmark::DoNotOptimize(tolv::bench::rawSocketGet(s.server.port(), s.insertTarget));
}
BENCHMARK(BM_RawSocketGet)->Unit(benchmark::kMicrosecond);

void BM_CurlGetNewHandle(benchmark::State& state) {
  Setting& s = setting();
  tolv::bench::CurlGet get(false);
  // The URL is joined inside the timed loop, so that cost is part of the figure, here and in the
  // other curl benchmarks.
  for (auto _ : state) benchmark::DoNotOptimize(get(s.server.baseUrl() + s.insertTarget));
}
BENCHMARK(BM_CurlGetNewHandle)->Unit(benchmark::kMicrosecond);

void BM_CurlGetReusedHandle(benchmark::State& state) {
  Setting& s = setting();
  tolv::bench::CurlGet get(true);
  for (auto _ : state) benchmark::DoNotOptimize(get(s.server.baseUrl() + s.insertTarget));
}
BENCHMARK(BM_CurlGetReusedHandle)->Unit(benchmark::kMicrosecond);

void BM_BaseProducerInsert(benchmark::State& state) {
  Setting& s = setting();
  auto producer = registered(state);
  if (!producer) return;
  // Read after registration, so that requests made by the constructor stay out of the count.
  long before = s.server.requestsServed();
  for (auto _ : state) producer->insert(s.row);
  // Each insert must be one request: 1000 iterations have to raise the count by exactly 1000, or
  // the figure is not the time of a request.
  if (s.server.requestsServed() - before != static_cast<long>(state.iterations()))
    state.SkipWithError("not every insert reached the server");
}
BENCHMARK(BM_BaseProducerInsert)->Unit(benchmark::kMicrosecond);

// The plain counterpart of BM_GetRemoteBufferSize: one GET, then a validating DOM parse of the
// reply.
void BM_GetAndValidatingParse(benchmark::State& state) {
  Setting& s = setting();
  tolv::bench::CurlGet get(false);
  for (auto _ : state) benchmark::DoNotOptimize(tolv::bench::bareDomParse(get(s.server.baseUrl() + s.bufferSizeTarget), true));
}
BENCHMARK(BM_GetAndValidatingParse)->Unit(benchmark::kMicrosecond);

void BM_GetRemoteBufferSize(benchmark::State& state) {
  // Called for its effect alone: the props must be active before the producer is built.
  setting();
  auto producer = registered(state);
  if (!producer) return;
  for (auto _ : state) {
    // The one-row reply has 1 in its first cell, so another number means the reply was not read.
    if (producer->getRemoteBufferSize() != 1) {
      state.SkipWithError("getRemoteBufferSize did not read the reply");
      break;
    }
  }
}
BENCHMARK(BM_GetRemoteBufferSize)->Unit(benchmark::kMicrosecond);

}  // namespace
