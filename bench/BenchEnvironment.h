// -*- C++ -*-
#ifndef TOLV_BENCH_BENCHENVIRONMENT_H_
#define TOLV_BENCH_BENCHENVIRONMENT_H_

#include <string>

namespace tolv::bench {

// A fresh directory under /tmp, removed with everything in it by the destructor.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary directory of .props files: XMLConverter.props naming the source tree's reply schema,
// and CircularBufferProducer.props naming `servletLocation`. HEAD_PATH names it from construction
// on, and again after each activate() (benchmarks run in any order, each with its own directory).
class PropsDirectory {
 public:
  explicit PropsDirectory(const std::string& servletLocation);

  void activate() const;

  const std::string& path() const { return directory_.path(); }

 private:
  TemporaryDirectory directory_;
};

// `text` escaped the way the servlet connection escapes a parameter value: letters, digits and
// "@*-._" as they are, every other byte as "%XX".
std::string escapedValue(const std::string& text);

}  // namespace tolv::bench

#endif
