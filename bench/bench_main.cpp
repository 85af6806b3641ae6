// Runs every benchmark (their details go to standard error), then prints one table on standard
// output: each figure of ours as a ratio against a reference measured in the same run, its target
// and whether it is met. With repetitions, each figure takes the median of every benchmark's runs.
// Exit status 0 when every target is met, 1 otherwise.
#include "Figures.h"
#include "PeakMemory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

namespace tolv::bench {

// Lists the figures that main hands to the collector once the benchmarks have run. An entry gives
// a label, the way it is measured, two names, the kind of target and its limit, and for some a
// benchmark and a unit. Under TimeRatio and RateRatio the two names are benchmarks, ours over the
// reference. Under CounterRatio they are counters of the one benchmark named after the limit;
// under Counter the first is such a counter and the second stays empty. With T::None the 0 is only
// a filler. Some indented labels, such as "slowest of the 100", make sense only below the entry
// they follow.
std::vector<Figure> projectFigures() {
  using M = Figure::Measure;
  using T = Figure::Target;
  // Benchmark names must equal those Google Benchmark reports, suffixes included:
  // BM_InsertWhileEvaluating with Args({30, 30}), Iterations(1) and UseManualTime() is
  // BM_InsertWhileEvaluating/30/30/iterations:1/manual_time. A change to a registration's
  // arguments, iterations, threads or timing therefore needs the same change here, and a counter
  // name must match its key in state.counters. Time ratios have AtMost limits and rate ratios
  // AtLeast ones, as less time and more throughput are better. The growth limits lie a little
  // above linear: ten times the entries may take 12 times as long and a hundred times the rows 135
  // times, where quadratic work would take about 100 and 10,000 times.
  return {
      {"insert (buffer 0) / new-handle GET", M::TimeRatio, "BM_BaseProducerInsert", "BM_CurlGetNewHandle", T::AtMost, 1.05},
      {"insert (buffer 0) / raw-socket GET", M::TimeRatio, "BM_BaseProducerInsert", "BM_RawSocketGet", T::AtMost, 1.75},
      {"  new-handle GET / raw-socket GET", M::TimeRatio, "BM_CurlGetNewHandle", "BM_RawSocketGet", T::None, 0},
      {"  reused-handle GET / raw-socket GET", M::TimeRatio, "BM_CurlGetReusedHandle", "BM_RawSocketGet", T::None, 0},
      {"getRemoteBufferSize / GET + validating parse", M::TimeRatio, "BM_GetRemoteBufferSize", "BM_GetAndValidatingParse", T::AtMost, 1.15},
      {"  validating / non-validating parse, 1 row", M::TimeRatio, "BM_BareParseValidating/1", "BM_BareParseNonValidating/1", T::None, 0},
      {"convertXMLResponse / validating parse, 1 row", M::TimeRatio, "BM_ConvertXMLResponse/1", "BM_BareParseValidating/1", T::None, 0},
      {"convertXMLResponse / validating parse, 100 rows", M::TimeRatio, "BM_ConvertXMLResponse/100", "BM_BareParseValidating/100", T::None, 0},
      {"convertXMLResponse / validating parse, 10k rows", M::TimeRatio, "BM_ConvertXMLResponse/10000", "BM_BareParseValidating/10000", T::AtMost, 1.4},
      {"convertXMLResponse growth 10k / 100 rows", M::TimeRatio, "BM_ConvertXMLResponse/10000", "BM_ConvertXMLResponse/100", T::AtMost, 135},
      {"  validating parse growth 100k / 1k rows", M::TimeRatio, "BM_BareParseValidating/100000", "BM_BareParseValidating/1000", T::None, 0},
      {"convertXMLResponse peak memory / parse, 10k", M::CounterRatio, "convert_bytes", "parse_bytes", T::AtMost, 3, "BM_PeakMemory/10000/iterations:1"},
      {"Properties_load / unordered_map load, 10k", M::TimeRatio, "BM_PropertiesLoad/10000", "BM_UnorderedMapLoad/10000", T::None, 0},
      {"Properties_load growth 100k / 10k", M::TimeRatio, "BM_PropertiesLoad/100000", "BM_PropertiesLoad/10000", T::AtMost, 12},
      {"Hashtable_put / unordered_map fill, 10k", M::TimeRatio, "BM_HashtablePut/10000", "BM_UnorderedMapFill/10000", T::None, 0},
      {"Hashtable_put growth 100k / 10k", M::TimeRatio, "BM_HashtablePut/100000", "BM_HashtablePut/10000", T::AtMost, 12},
      {"  unordered_map fill growth 100k / 10k", M::TimeRatio, "BM_UnorderedMapFill/100000", "BM_UnorderedMapFill/10000", T::None, 0},
      {"Hashtable_get / unordered_map read, 10k", M::TimeRatio, "BM_HashtableGet/10000", "BM_UnorderedMapRead/10000", T::None, 0},
      {"Hashtable_get growth 100k / 10k", M::TimeRatio, "BM_HashtableGet/100000", "BM_HashtableGet/10000", T::AtMost, 12},
      {"  unordered_map read growth 100k / 10k", M::TimeRatio, "BM_UnorderedMapRead/100000", "BM_UnorderedMapRead/10000", T::None, 0},
      {"servlet rows/s, 100-row requests x1 / raw SQLite", M::RateRatio, "BM_ServletInsert/100/real_time/threads:1", "BM_RawSqliteInsert/100/real_time", T::AtLeast, 0.7},
      {"servlet rows/s, 100-row requests x8 / raw SQLite", M::RateRatio, "BM_ServletInsert/100/real_time/threads:8", "BM_RawSqliteInsert/100/real_time", T::AtLeast, 0.7},
      {"  servlet 100-row x1 / raw SQLite, index and trim", M::RateRatio, "BM_ServletInsert/100/real_time/threads:1", "BM_RawSqliteBufferInsert/100/real_time", T::None, 0},
      {"servlet 100-row x8 / raw SQLite, index and trim", M::RateRatio, "BM_ServletInsert/100/real_time/threads:8", "BM_RawSqliteBufferInsert/100/real_time", T::AtLeast, 0.7},
      {"servlet rows/s, 40-row requests x1 / raw SQLite", M::RateRatio, "BM_ServletInsert/40/real_time/threads:1", "BM_RawSqliteInsert/40/real_time", T::AtLeast, 0.7},
      {"servlet rows/s, 40-row requests x8 / raw SQLite", M::RateRatio, "BM_ServletInsert/40/real_time/threads:8", "BM_RawSqliteInsert/40/real_time", T::AtLeast, 0.7},
      {"servlet req/s, 1-row requests x1 / fixed reply", M::RateRatio, "BM_ServletInsert/1/real_time/threads:1", "BM_FixedReplyServer/real_time/threads:1", T::AtLeast, 0.6},
      {"servlet req/s, 1-row requests x8 / fixed reply", M::RateRatio, "BM_ServletInsert/1/real_time/threads:8", "BM_FixedReplyServer/real_time/threads:8", T::AtLeast, 0.6},
      // Before keep-alive the servlet answered 1-row requests of 8 clients at 0.62 x the fixed-reply
      // server; twice that figure, against the same reference in the same run, is the target.
      {"servlet req/s, 1-row x8, keep-alive / fixed reply, one connection each", M::RateRatio, "BM_ServletInsertKeepAlive/1/real_time/threads:8", "BM_FixedReplyServer/real_time/threads:8", T::AtLeast, 1.24},
      {"  servlet req/s, 1-row x8, keep-alive / one connection each", M::RateRatio, "BM_ServletInsertKeepAlive/1/real_time/threads:8", "BM_ServletInsert/1/real_time/threads:8", T::None, 0},
      {"  servlet req/s, 1-row x1, keep-alive / one connection each", M::RateRatio, "BM_ServletInsertKeepAlive/1/real_time/threads:1", "BM_ServletInsert/1/real_time/threads:1", T::None, 0},
      {"  servlet rows/s, 100-row x8 keep-alive / raw SQLite, index and trim", M::RateRatio, "BM_ServletInsertKeepAlive/100/real_time/threads:8", "BM_RawSqliteBufferInsert/100/real_time", T::None, 0},
      {"  servlet rows/s, 100-row x1 keep-alive / raw SQLite, index and trim", M::RateRatio, "BM_ServletInsertKeepAlive/100/real_time/threads:1", "BM_RawSqliteBufferInsert/100/real_time", T::None, 0},
      {"  servlet CPU per 1-row request x8", M::Counter, "server_cpu_us", "", T::None, 0, "BM_ServletInsert/1/real_time/threads:8", "us"},
      {"  fixed-reply server CPU per request x8", M::Counter, "server_cpu_us", "", T::None, 0, "BM_FixedReplyServer/real_time/threads:8", "us"},
      {"  client CPU per 1-row request x8", M::Counter, "client_cpu_us", "", T::None, 0, "BM_ServletInsert/1/real_time/threads:8", "us"},
      {"  servlet CPU per 100-row request x8", M::Counter, "server_cpu_us", "", T::None, 0, "BM_ServletInsert/100/real_time/threads:8", "us"},
      {"  client CPU per 100-row request x8", M::Counter, "client_cpu_us", "", T::None, 0, "BM_ServletInsert/100/real_time/threads:8", "us"},
      {"servlet rows/s on PostgreSQL, 100-row x8 / raw libpq", M::RateRatio, "BM_PostgresServletInsert/100/0/real_time/threads:8", "BM_RawPostgresInsert/100/0/real_time/threads:8", T::AtLeast, 0.7},
      {"servlet rows/s on PostgreSQL, 1-row x8 / raw libpq", M::RateRatio, "BM_PostgresServletInsert/1/0/real_time/threads:8", "BM_RawPostgresInsert/1/0/real_time/threads:8", T::AtLeast, 0.7},
      {"servlet rows/s on PostgreSQL, 1-row x8 keep-alive / raw libpq", M::RateRatio, "BM_PostgresServletInsertKeepAlive/real_time/threads:8", "BM_RawPostgresInsert/1/0/real_time/threads:8", T::AtLeast, 0.5},
      {"  the same with fsync on, 100-row x8", M::RateRatio, "BM_PostgresServletInsert/100/1/real_time/threads:8", "BM_RawPostgresInsert/100/1/real_time/threads:8", T::None, 0},
      {"  the same with fsync on, 1-row x8", M::RateRatio, "BM_PostgresServletInsert/1/1/real_time/threads:8", "BM_RawPostgresInsert/1/1/real_time/threads:8", T::None, 0},
      {"3 servlets / 1 on one PostgreSQL, 1-row x24", M::RateRatio, "BM_PostgresReplicas/3/real_time/threads:24", "BM_PostgresReplicas/1/real_time/threads:24", T::AtLeast, 2},
      {"  1 servlet / raw libpq, 1-row x24 (the database's share)", M::RateRatio, "BM_PostgresReplicas/1/real_time/threads:24", "BM_RawPostgresInsert/1/0/real_time/threads:24", T::None, 0},
      {"  3 servlets / raw libpq, 1-row x24", M::RateRatio, "BM_PostgresReplicas/3/real_time/threads:24", "BM_RawPostgresInsert/1/0/real_time/threads:24", T::None, 0},
      {"  raw SQLite rows/s, with index and trim / plain, 100-row", M::RateRatio, "BM_RawSqliteBufferInsert/100/real_time", "BM_RawSqliteInsert/100/real_time", T::None, 0},
      {"  raw SQLite rows/s, 1-row / 100-row txns", M::RateRatio, "BM_RawSqliteInsert/1/real_time", "BM_RawSqliteInsert/100/real_time", T::None, 0},
      {"/api/v1/jobs page, 10k jobs / bare SQLite page", M::TimeRatio, "BM_JobsApiPage/real_time", "BM_JobsBareSqlitePage/0/real_time", T::AtMost, 3},
      {"  / bare page on the servlet's index", M::TimeRatio, "BM_JobsApiPage/real_time", "BM_JobsBareSqlitePage/1/real_time", T::None, 0},
      {"100k producers: jobs list, text filter (100k jobs)", M::Counter, "ms", "", T::AtMost, 50, "BM_ReadPath100k/0/real_time", "ms"},
      {"100k producers: producers list", M::Counter, "ms", "", T::AtMost, 50, "BM_ReadPath100k/1/real_time", "ms"},
      {"100k producers: /metrics", M::Counter, "ms", "", T::AtMost, 50, "BM_ReadPath100k/2/real_time", "ms"},
      {"tolv jobs, 10k jobs / curl of the same page", M::TimeRatio, "BM_TolvJobsCommand/real_time", "BM_CurlJobsPage/real_time", T::AtMost, 1.5},
      {"inserts/s x4 while 10 clients poll / without", M::RateRatio, "BM_InsertWhilePolled/10/min_time:3.000/real_time/threads:4", "BM_InsertWhilePolled/0/min_time:3.000/real_time/threads:4", T::AtLeast, 0.9},
      {"tolv-job N=1: time beyond 2N s", M::Counter, "beyond_pause_ms", "", T::AtMost, 50, "BM_ClientRun/1/iterations:1/repeats:3", "ms"},
      {"tolv-job N=2: time beyond 2N s", M::Counter, "beyond_pause_ms", "", T::AtMost, 50, "BM_ClientRun/2/iterations:1/repeats:3", "ms"},
      {"tolv-run -- cat 1 GiB / cat | cat", M::TimeRatio, "BM_RunPassThrough/iterations:1", "BM_CatPipeCat/iterations:1", T::AtMost, 1.2},
      {"tolv-run -- cat 256 MiB on a terminal / script -qc cat", M::TimeRatio, "BM_RunTerminalPassThrough/iterations:1", "BM_ScriptCat/iterations:1", T::AtMost, 1.5},
      {"tolv-run start to command start / fork+exec", M::CounterRatio, "tolv_run_us", "fork_exec_us", T::None, 0, "BM_RunStartLatency/iterations:50"},
      {"alert after the row that changed its check (median of 100)", M::Counter, "alert_latency_ms", "", T::AtMost, 2000, "BM_AlertLatency/iterations:1", "ms"},
      {"  slowest of the 100", M::Counter, "alert_latency_max_ms", "", T::None, 0, "BM_AlertLatency/iterations:1", "ms"},
      {"evaluation pass, 10k names x 100 runs / 30 s period", M::Counter, "period_share", "", T::AtMost, 0.1, "BM_CheckEvaluation/0/iterations:1", ""},
      {"  the same under 10k [[check]] entries, one per name", M::Counter, "period_share", "", T::AtMost, 0.1, "BM_CheckEvaluation/1/iterations:1", ""},
      {"inserts/s x4 over a 30 s period with its evaluation / no evaluator", M::RateRatio, "BM_InsertWhileEvaluating/30/30/iterations:1/manual_time", "BM_InsertWhileEvaluating/0/30/iterations:1/manual_time", T::AtLeast, 0.9},
      {"  the same, rounds back to back", M::RateRatio, "BM_InsertWhileEvaluating/1/10/iterations:1/manual_time", "BM_InsertWhileEvaluating/0/30/iterations:1/manual_time", T::None, 0},
      {"tolv-run start to command start, beyond fork+exec", M::Counter, "extra_ms", "", T::AtMost, 1, "BM_RunStartLatency/iterations:50", "ms"},
  };
}

}  // namespace tolv::bench

// Works in one of two modes. With kPeakMemoryMode as its first argument the program does only the
// work of peakMemoryChild and exits with its result. Otherwise it reads the benchmark flags, runs
// the selected benchmarks with one collector that receives their results, and prints the table
// from them. The order matters: the flags are read before anything runs, the streams are set
// before the first report, and the table comes after the last run.
int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, since the mode word would be left
  // over there as unrecognised and end the program with status 2. The arguments are passed on
  // shifted by one, so that the mode word stands where the program name usually does: from an argc
  // of 3, peakMemoryChild gets 2, with the mode word as argv[0] and the argument after it as
  // argv[1]. The test of argc keeps strcmp away from the null pointer that ends argv.
  if (argc > 1 && std::strcmp(argv[1], tolv::bench::kPeakMemoryMode) == 0)
    return tolv::bench::peakMemoryChild(argc - 1, argv + 1);
  // Takes the library's own flags, such as --benchmark_filter, out of argv and lowers argc to
  // match, which is why both are passed by address.
  benchmark::Initialize(&argc, argv);
  // Whatever is left after the program name is a mistake, for example a misspelt flag. Stopping
  // here avoids a long run with the wrong settings, and status 2 keeps this case apart from the 1
  // of a missed target.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // One collector serves the whole run, because the two sides of a ratio come from different
  // benchmarks, often registered in different places. It must live until printTable has read it.
  tolv::bench::FigureCollector collector;
  // Both streams go to standard error so that standard output holds the table alone and can be
  // redirected to a file while the progress stays visible. They have to be set before the run, as
  // the reports are written while it goes on.
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  // The collector takes the place of the library's default display reporter. Ours and the
  // reference are measured by this one call, in the same process and on the same machine, which is
  // what makes their ratios comparable from one machine to another better than bare times are.
  benchmark::RunSpecifiedBenchmarks(&collector);
  // Has to follow the run, since a figure can only be worked out when its results are in. As an
  // example, an evaluation pass of 2.4 s is a period_share of 0.08 of the 30 s period, within the
  // limit of 0.1; a pass of 3.6 s gives 0.12 and misses it.
  int missed = collector.printTable(tolv::bench::projectFigures());
  benchmark::Shutdown();
  // The result is reduced to 0 or 1 instead of being returned as it is: an exit status keeps only
  // its low eight bits, so that a value of 256 would look like success.
  return missed == 0 ? 0 : 1;
}
