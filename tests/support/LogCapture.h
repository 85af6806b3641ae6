// -*- C++ -*-
// Test support: collects the log4cpp records of one category.
#ifndef TOLV_TESTS_SUPPORT_LOGCAPTURE_H_
#define TOLV_TESTS_SUPPORT_LOGCAPTURE_H_

#include <memory>
#include <string>
#include <vector>

namespace tolv::test {

// While it lives, every record of `category` (all priorities, DEBUG included) is kept as
// "<PRIORITY> <message>", e.g. "INFO 1 instances created". The category's earlier priority
// is restored afterwards. Not thread-safe against concurrent logging from other threads.
class LogCapture {
 public:
  explicit LogCapture(const std::string& category);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> records() const;
  // True when some record equals `record` exactly.
  bool contains(const std::string& record) const;
  // All records joined by line feeds, for searching and for failure messages.
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::test

#endif  // TOLV_TESTS_SUPPORT_LOGCAPTURE_H_
