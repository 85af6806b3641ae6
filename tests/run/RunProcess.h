// -*- C++ -*-
// Test helpers: runs the built tolv-run as a child process, with its standard output and error in
// files of a working directory, or on a pseudo-terminal whose controlling process it is.
#ifndef TOLV_TESTS_RUN_RUNPROCESS_H_
#define TOLV_TESTS_RUN_RUNPROCESS_H_

#include "JobProcess.h" // WorkDir

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolv::test {

using Clock = std::chrono::steady_clock;

struct RunResult {
    int status = -1; // exit status, or 128 + the signal number when tolv-run was killed
    int signal = 0;  // the signal that ended tolv-run; 0 when it exited
    bool coreDumped = false;
    std::string out;
    std::string err;
    Clock::duration elapsed{};   // from the fork to the end
    long maxResidentKiB = 0;     // tolv-run's peak resident memory
};

// The environment changes every run starts with: the batch systems' job ids and the logging
// settings removed, so that the machine running the tests cannot change what is published.
std::map<std::string, std::string> cleanRunEnvironment();

// tolv-run started in `dir` with `args` and this process's environment changed by
// cleanRunEnvironment() and then `env` (an empty value removes the variable). Standard input is
// the file "stdin" of `dir` when there is one, else /dev/null (with `terminal`, else the
// terminal); standard output and error go to the files "stdout" and "stderr" of `dir`, or, with
// `terminal`, to a new pseudo-terminal that becomes tolv-run's controlling terminal.
// Where tolv-run's standard output and error go.
enum class RunStreams {
    Files,    // the files "stdout" and "stderr"
    OneFile,  // both to the file "stdout", through one open file (as `>stdout 2>&1`)
    Terminal, // a new pseudo-terminal, 40 rows of 120 columns
};

class RunProcess {
public:
    RunProcess(const WorkDir& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, bool terminal = false);
    RunProcess(const WorkDir& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, RunStreams streams);
    ~RunProcess();
    RunProcess(const RunProcess&) = delete;
    RunProcess& operator=(const RunProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    void signal(int signo) const;
    // Waits until `text` has appeared in the standard output (file or terminal); false after
    // `timeout`.
    bool awaitOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Writes bytes to the terminal as if typed.
    void type(const std::string& bytes) const;
    // Gives the terminal a new window size (its foreground process group gets SIGWINCH).
    void resize(unsigned short rows, unsigned short columns) const;

    // Waits for the end; a tolv-run still running after `timeout` is killed and fails the test.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

private:
    void readTerminal();

    const WorkDir& dir_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string terminalText_;
    Clock::time_point started_;
};

// Runs tolv-run to its end.
RunResult runTolvRun(const WorkDir& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

} // namespace tolv::test

#endif // TOLV_TESTS_RUN_RUNPROCESS_H_
