/*
 * Gathers benchmark results as they are reported and turns them into a table checked against
 * targets. ReportRuns files the numbers of each repetition in samples_ under the run's name. Once
 * the benchmarks have run, printTable calls value(), which looks up the samples and forms medians,
 * and errorOf() for the cause of a failure. The names in a Figure must equal the run names
 * exactly, or the figure appears as not measured.
 */
#include "Figures.h"

#include <algorithm>
#include <cstdio>

namespace tolv::bench {

namespace {

// Works on a copy because sorting reorders it. The vector must not be empty, which medianOf
// checks. For 4, 1, 3, 2 the middle is 2 and the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool medianOf(const std::vector<double>& values, double& result) {
  if (values.empty()) return false;
  result = median(values);
  return true;
}

}  // namespace

void FigureCollector::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // Aggregates that the library reports over repetitions, such as the mean, would otherwise
    // enter the medians as extra samples.
    if (run.run_type != Run::RT_Iteration) continue;
    Samples& samples = samples_[run.run_name.str()];
    if (run.error_occurred) samples.error = run.error_message;
    // A failed run leaves its error message but no numbers, and zero iterations would mean a
    // division by zero below.
    if (run.error_occurred || run.iterations == 0) continue;
    samples.secondsPerIteration.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    for (const auto& [name, counter] : run.counters) {
      if (name == "items_per_second")
        samples.itemsPerSecond.push_back(counter.value);
      else
        samples.counters[name].push_back(counter.value);
    }
  }
}

const FigureCollector::Samples* FigureCollector::find(const std::string& name) const {
  auto found = samples_.find(name);
  return found == samples_.end() ? nullptr : &found->second;
}

bool FigureCollector::value(const Figure& figure, double& result) const {
  double ours = 0, reference = 0;
  switch (figure.measure) {
    case Figure::Measure::TimeRatio:
    case Figure::Measure::RateRatio: {
      const Samples* a = find(figure.ours);
      const Samples* b = find(figure.reference);
      if (!a || !b) return false;
      bool time = figure.measure == Figure::Measure::TimeRatio;
      // The reference is the divisor, so a median of zero or less leaves the figure unmeasured.
      if (!medianOf(time ? a->secondsPerIteration : a->itemsPerSecond, ours) ||
          !medianOf(time ? b->secondsPerIteration : b->itemsPerSecond, reference) || reference <= 0)
        return false;
      result = ours / reference;
      return true;
    }
    case Figure::Measure::CounterRatio:
    case Figure::Measure::Counter: {
      const Samples* samples = find(figure.benchmark);
      if (!samples) return false;
      auto a = samples->counters.find(figure.ours);
      if (a == samples->counters.end() || !medianOf(a->second, ours)) return false;
      if (figure.measure == Figure::Measure::Counter) {
        result = ours;
        return true;
      }
      auto b = samples->counters.find(figure.reference);
      if (b == samples->counters.end() || !medianOf(b->second, reference) || reference <= 0) return false;
      result = ours / reference;
      return true;
    }
  }
  return false;
}

std::string FigureCollector::errorOf(const Figure& figure) const {
  // In counter figures, ours and reference are counter names; they find no samples unless a
  // benchmark has the same name, and the search moves on to the benchmark itself.
  for (const std::string& name : {figure.ours, figure.reference, figure.benchmark}) {
    const Samples* samples = find(name);
    if (samples && !samples->error.empty()) return name + ": " + samples->error;
  }
  return "";
}

int FigureCollector::printTable(const std::vector<Figure>& figures) const {
  // The heading "figure" has six letters, so the first column is at least that wide.
  size_t width = 6;
  for (const Figure& figure : figures) width = std::max(width, figure.label.size());
  int missed = 0;
  std::vector<std::string> errors;
  std::printf("\n%-*s  %12s  %12s  %s\n", static_cast<int>(width), "figure", "value", "target", "met");
  std::printf("%s\n", std::string(width + 36, '-').c_str());
  for (const Figure& figure : figures) {
    double result = 0;
    bool measured = value(figure, result);
    char shown[32] = "n/a", target[32] = "report";
    std::string error = errorOf(figure);
    if (measured) {
      std::snprintf(shown, sizeof shown, "%.3g %s", result, figure.unit.c_str());
    } else if (!error.empty()) {
      errors.push_back(error);
      // The number is the error's position counted from 1, and matches the list printed under the
      // table.
      std::snprintf(shown, sizeof shown, "failed [%zu]", errors.size());
    }
    if (figure.target != Figure::Target::None)
      std::snprintf(target, sizeof target, "%s %g %s", figure.target == Figure::Target::AtMost ? "<=" : ">=",
                    figure.limit, figure.unit.c_str());
    const char* met = "-";
    if (figure.target != Figure::Target::None) {
      bool ok = measured && (figure.target == Figure::Target::AtMost ? result <= figure.limit : result >= figure.limit);
      met = !measured ? "n/a" : ok ? "yes" : "no";
      // A figure with a target that could not be measured shows "n/a" yet counts as missed; one
      // without a target leaves the count alone.
      if (!ok) ++missed;
    }
    std::printf("%-*s  %12s  %12s  %s\n", static_cast<int>(width), figure.label.c_str(), shown, target, met);
  }
  for (size_t i = 0; i < errors.size(); ++i) std::printf("[%zu] %s\n", i + 1, errors[i].c_str());
  return missed;
}

}  // namespace tolv::bench
