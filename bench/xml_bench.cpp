// XMLConverter::convertXMLResponse against a bare Xerces-C DOM parse of the same reply text, at 1,
// 100 and 10,000 rows of four columns (the converter refuses replies of more than 10,000 rows); and
// the peak memory of both, each in a fresh process.
#include "BenchEnvironment.h"
#include "PeakMemory.h"
#include "XmlReference.h"

#include <info/XMLConverter>

#include <benchmark/benchmark.h>

#include <exception>

namespace {

void rowArguments(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
}

void BM_BareParseValidating(benchmark::State& state) {
  std::string reply = tolv::bench::resultSetReply(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tolv::bench::bareDomParse(reply, true));
}
BENCHMARK(BM_BareParseValidating)->Apply(rowArguments);

void BM_BareParseNonValidating(benchmark::State& state) {
  std::string reply = tolv::bench::resultSetReply(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tolv::bench::bareDomParse(reply, false));
}
BENCHMARK(BM_BareParseNonValidating)->Apply(rowArguments);

// A fresh converter per reply, as the producers use it: properties read and schema loaded anew.
void BM_ConvertXMLResponse(benchmark::State& state) {
  size_t rows = static_cast<size_t>(state.range(0));
  tolv::bench::PropsDirectory props("http://127.0.0.1:9");
  std::string reply = tolv::bench::resultSetReply(rows);
  for (auto _ : state) {
    vrk::info::XMLConverter converter;
    vrk::info::ResultSet result = converter.convertXMLResponse(reply);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ConvertXMLResponse)->Apply(rowArguments);

void BM_PeakMemory(benchmark::State& state) {
  size_t rows = static_cast<size_t>(state.range(0));
  tolv::bench::PropsDirectory props("http://127.0.0.1:9");
  for (auto _ : state) {
    try {
      state.counters["parse_bytes"] = static_cast<double>(tolv::bench::peakMemoryOf("parse", rows));
      state.counters["convert_bytes"] = static_cast<double>(tolv::bench::peakMemoryOf("convert", rows));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}
BENCHMARK(BM_PeakMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
