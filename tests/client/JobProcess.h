// -*- C++ -*-
// Test helpers: runs the built tolv-job as a child process in a working directory of its own.
#ifndef TOLV_TESTS_CLIENT_JOBPROCESS_H_
#define TOLV_TESTS_CLIENT_JOBPROCESS_H_

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolv::test {

// A fresh directory under /tmp, removed with everything in it by the destructor.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

struct JobResult {
  int status = -1;  // exit status, or 128 + the signal number when the job was killed
  std::string out;
  std::string err;
};

// tolv-job started in `dir` (standard output and error go to files there) with `args`, in its own
// process group, with this process's environment changed by `env` (an empty value removes the
// variable).
class JobProcess {
 public:
  JobProcess(const WorkDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env);
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  // Sends `signo` to the job alone, or to its whole process group (as a terminal's Ctrl-C does).
  void signal(int signo, bool toGroup = false) const;
  // Waits for the job to end; a job still running after `timeout` is killed and fails the test.
  JobResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  const WorkDir& dir_;
  pid_t pid_ = -1;
};

// This process's environment as "NAME=value" texts, changed by `changes` (an empty value removes
// the variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);
// Pointers to the texts' bytes, followed by a null pointer, as execve takes them.
std::vector<char*> pointersTo(std::vector<std::string>& texts);

// Runs tolv-job to its end.
JobResult runJob(const WorkDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);

}  // namespace tolv::test

#endif  // TOLV_TESTS_CLIENT_JOBPROCESS_H_
