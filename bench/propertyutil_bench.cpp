// Properties_load, Hashtable_put and Hashtable_get against a plain std::unordered_map doing the same
// work on the same data, at 10,000 and 100,000 entries.
#include <propertyutil/Hashtable>
#include <propertyutil/Properties>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Same count, same pairs, so both sides of a comparison work on identical data. Keys are
// zero-padded to six digits: entry 42 is "key000042" with "value of entry 42". They are distinct,
// so filling a table with them never replaces an entry.
Pairs entries(size_t count) {
  Pairs pairs;
  pairs.reserve(count);
  char key[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(key, sizeof key, "key%06zu", i);
    pairs.emplace_back(key, "value of entry " + std::to_string(i));
  }
  return pairs;
}

// A .props file of `count` entries, written once per size and kept for the whole run.
const std::string& propsFile(size_t count) {
  static std::unordered_map<size_t, std::string> files;
  // Indexing inserts an empty path for a size not seen before, and that emptiness is the sign that
  // its file is still to be written. The map has no lock; the benchmarks that call this run on one
  // thread.
  std::string& path = files[count];
  if (path.empty()) {
    path = "/tmp/tolv-bench-" + std::to_string(count) + ".props";
    // The stream is closed, and so flushed, at the end of this block, before a caller can open the
    // path.
    std::ofstream out(path);
    for (const auto& [key, value] : entries(count)) out << key << '=' << value << '\n';
  }
  return path;
}

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;
using Store = std::unique_ptr<Properties, decltype(&Properties_dispose)>;
using Table = std::unique_ptr<Hashtable, decltype(&Hashtable_dispose)>;

void BM_PropertiesLoad(benchmark::State& state) {
  const std::string& path = propsFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Opened afresh in each iteration, because a load leaves the stream read. Opening, closing and
    // disposing of the store all count in the measured time.
    File in(std::fopen(path.c_str(), "r"), &std::fclose);
    Store store(newProperties(), &Properties_dispose);
    Properties_load(store.get(), in.get());
    benchmark::DoNotOptimize(store.get());
  }
}
BENCHMARK(BM_PropertiesLoad)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The plain C++ way: read lines, split at the first '=', fill the map.
void BM_UnorderedMapLoad(benchmark::State& state) {
  const std::string& path = propsFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path);
    std::unordered_map<std::string, std::string> map;
    for (std::string line; std::getline(in, line);) {
      size_t separator = line.find('=');
      // For "key000042=value of entry 42" the separator is 9: the key is the first 9 characters,
      // the value starts at 10. Every line must hold a '=', as those from propsFile do.
      map[line.substr(0, separator)] = line.substr(separator + 1);
    }
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_UnorderedMapLoad)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HashtablePut(benchmark::State& state) {
  // Built before the loop, so only creating, filling and disposing of the table is timed.
  Pairs pairs = entries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Table table(newHashtable(), &Hashtable_dispose);
    for (const auto& [key, value] : pairs) Hashtable_put(table.get(), key.c_str(), value.c_str());
    benchmark::DoNotOptimize(table.get());
  }
}
BENCHMARK(BM_HashtablePut)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapFill(benchmark::State& state) {
  Pairs pairs = entries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> map;
    for (const auto& [key, value] : pairs) map.emplace(key, value);
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_UnorderedMapFill)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HashtableGet(benchmark::State& state) {
  Pairs pairs = entries(static_cast<size_t>(state.range(0)));
  // Filled once outside the loop: one iteration is a pass of lookups over all the keys, each
  // present, so the reported time is for 10,000 or 100,000 lookups, not one.
  Table table(newHashtable(), &Hashtable_dispose);
  for (const auto& [key, value] : pairs) Hashtable_put(table.get(), key.c_str(), value.c_str());
  for (auto _ : state)
    for (const auto& entry : pairs) benchmark::DoNotOptimize(Hashtable_get(table.get(), entry.first.c_str()));
}
BENCHMARK(BM_HashtableGet)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapRead(benchmark::State& state) {
  Pairs pairs = entries(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, std::string> map(pairs.begin(), pairs.end());
  for (auto _ : state)
    for (const auto& entry : pairs) benchmark::DoNotOptimize(map.find(entry.first));
}
BENCHMARK(BM_UnorderedMapRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
