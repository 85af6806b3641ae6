// -*- C++ -*-
#ifndef TOLV_BENCH_PEAKMEMORY_H_
#define TOLV_BENCH_PEAKMEMORY_H_

#include <cstddef>
#include <string>

namespace tolv::bench {

// First argument that makes the benchmark program act as the measuring child.
inline constexpr const char* kPeakMemoryMode = "--peak-memory";

// Runs this program again as a fresh process (so no heap is shared with the benchmarks) that
// builds a reply of `rows` rows and does one `work` ("parse": the bare validating parse;
// "convert": XMLConverter::convertXMLResponse) on it. Returns the growth of the child's peak
// resident set during that work, in bytes; throws std::runtime_error when the child fails.
std::size_t peakMemoryOf(const std::string& work, std::size_t rows);

// The child's side: argv = { kPeakMemoryMode, work, rows }. Prints the growth in bytes.
int peakMemoryChild(int argc, char** argv);

}  // namespace tolv::bench

#endif
