// -*- C++ -*-
#ifndef TOLV_BENCH_SERVLETPROCESS_H_
#define TOLV_BENCH_SERVLETPROCESS_H_

#include "BenchEnvironment.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolv::bench {

// tolv-servlet on 127.0.0.1 (a port the kernel picks) over a fresh database in a temporary
// directory, its access log in a file there; stopped with SIGTERM and removed by the destructor. Throws std::runtime_error when it
// does not print its URL.
class ServletProcess {
 public:
  ServletProcess();
  // On the database `db` (a --db value) in place of a fresh SQLite file; when `cpus` is not
  // empty, the servlet runs on those CPUs only.
  // `arguments` go after the servlet's own (--checks FILE, --keep-alive MS ...).
  explicit ServletProcess(const std::string& db, const std::vector<int>& cpus = {},
                          const std::vector<std::string>& arguments = {});
  ~ServletProcess();
  ServletProcess(const ServletProcess&) = delete;
  ServletProcess& operator=(const ServletProcess&) = delete;

  const std::string& url() const { return url_; }  // e.g. http://127.0.0.1:40123/tolv
  // The --db value: a SQLite file in a temporary directory unless one was given.
  const std::string& database() const { return database_; }
  int port() const;
  // CPU time the servlet process has used so far (user and system), in seconds.
  double cpuSeconds() const;

 private:
  void stop();

  pid_t pid_ = -1;
  int output_ = -1;
  TemporaryDirectory directory_;
  std::string database_;
  std::string url_;
};

}  // namespace tolv::bench

#endif
