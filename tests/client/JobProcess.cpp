#include "JobProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tolv::test {

WorkDir::WorkDir() {
  char pattern[] = "/tmp/tolv-job-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

WorkDir::~WorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WorkDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

std::string WorkDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

JobProcess::JobProcess(const WorkDir& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env)
    : dir_(dir) {
  std::vector<std::string> argTexts{TOLV_JOB_PATH};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = environmentWith(env);
  std::vector<char*> argv = pointersTo(argTexts);
  std::vector<char*> envp = pointersTo(envTexts);
  const std::string outPath = dir.file("stdout");
  const std::string errPath = dir.file("stderr");

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(120);
    execve(argv[0], argv.data(), envp.data());
    _exit(121);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  setpgid(pid_, pid_);
}

JobProcess::~JobProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void JobProcess::signal(int signo, bool toGroup) const { kill(toGroup ? -pid_ : pid_, signo); }

JobResult JobProcess::wait(std::chrono::milliseconds timeout) {
  JobResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == pid_) {
    pid_ = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ADD_FAILURE() << "tolv-job still running after " << timeout.count() << " ms";
  }
  result.out = dir_.read("stdout");
  result.err = dir_.read("stderr");
  return result;
}

JobResult runJob(const WorkDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  JobProcess job(dir, args, env);
  return job.wait();
}

}  // namespace tolv::test
