// -*- C++ -*-
#ifndef TOLV_BENCH_FIGURES_H_
#define TOLV_BENCH_FIGURES_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tolv::bench {

// One line of the closing table: a figure of ours as a ratio against a reference run in the same
// process, or a measured counter, with its target.
struct Figure {
  enum class Measure {
    TimeRatio,     // real time per iteration of `ours` / that of `reference`
    RateRatio,     // items_per_second of `ours` / that of `reference`
    CounterRatio,  // counter `ours` / counter `reference`, both of benchmark `benchmark`
    Counter,       // counter `ours` of benchmark `benchmark`, in `unit`
  };
  enum class Target { AtMost, AtLeast, None };

  std::string label;
  Measure measure;
  std::string ours;
  std::string reference;
  Target target;
  double limit;
  std::string benchmark = {};
  std::string unit = "x";
};

// Keeps the median over repetitions of every benchmark run, then prints the table of figures.
class FigureCollector : public benchmark::ConsoleReporter {
 public:
  FigureCollector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints one table: figure, value, target, met (yes/no/n/a), then why any benchmark it needed
  // failed. Returns the number of targets missed or not measured.
  int printTable(const std::vector<Figure>& figures) const;

 private:
  struct Samples {
    std::vector<double> secondsPerIteration;
    std::vector<double> itemsPerSecond;
    std::map<std::string, std::vector<double>> counters;
    std::string error;
  };
  bool value(const Figure& figure, double& result) const;
  const Samples* find(const std::string& name) const;
  // The error of a benchmark this figure needs, or "".
  std::string errorOf(const Figure& figure) const;

  std::map<std::string, Samples> samples_;
};

// The figures and targets of this project, in the order they are printed.
std::vector<Figure> projectFigures();

}  // namespace tolv::bench

#endif
