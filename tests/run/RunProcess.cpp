/*
 * Starts tolv-run in a forked child and gathers its exit status, output, run time and peak memory
 * for a test. The constructor prepares arguments, environment and paths, then the child connects
 * its streams and executes the program. While it runs, a test can signal it, wait for output or,
 * on a terminal, type and resize. Terminal output collects in terminalText_, which both
 * awaitOutput and wait keep filling; otherwise output is read back from the working directory.
 * Once wait has collected the process, pid_ is -1 and the destructor has nothing left to kill.
 */
#include "RunProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolv::test {

namespace {

// Merging into one map lets a test's own value replace the blank entry of the same name.
std::vector<std::string> runEnvironment(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> changes = cleanRunEnvironment();
    for (const auto& [name, value] : env) {
        changes[name] = value;
    }
    return environmentWith(changes);
}

} // namespace

std::map<std::string, std::string> cleanRunEnvironment() {
    std::map<std::string, std::string> env;
    for (const char* name : {"TOLV_JOB_ID", "SLURM_JOB_ID", "SLURM_ARRAY_JOB_ID", "SLURM_ARRAY_TASK_ID",
                             "SLURM_STEP_ID", "SLURM_RESTART_COUNT", "SLURM_JOB_NAME", "PBS_JOBID",
                             "PBS_JOBNAME", "LSB_JOBID", "LSB_JOBNAME", "JOB_ID", "JOB_NAME",
                             "TOLV_LOG4CPP_INIT", "QUIB_HOSTNAME_FILE", "QUIB_DATABASE_HOST",
                             "TOLV_RUN_FINISH_MS", "TOLV_SERVLET", "TOLV_SITE_DIR"}) {
        // The map lists changes, not a whole environment, so a name left out here would keep its
        // inherited value.
        env[name] = "";
    }
    return env;
}

RunProcess::RunProcess(const WorkDir& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, bool terminal)
    : RunProcess(dir, args, env, terminal ? RunStreams::Terminal : RunStreams::Files) {}

RunProcess::RunProcess(const WorkDir& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, RunStreams streams)
    : dir_(dir) {
    const bool terminal = streams == RunStreams::Terminal;
    const bool oneFile = streams == RunStreams::OneFile;
    std::vector<std::string> argTexts{TOLV_RUN_PATH};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = runEnvironment(env);
    // The child hands these arrays to execve, so the strings behind them must stay alive and
    // unchanged until then. They are built before the fork because allocating memory is not
    // async-signal-safe.
    std::vector<char*> argv = pointersTo(argTexts);
    std::vector<char*> envp = pointersTo(envTexts);
    const bool hasInput = access(dir.file("stdin").c_str(), R_OK) == 0;
    const std::string inPath = hasInput ? dir.file("stdin") : "/dev/null";
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    std::string terminalPath;
    if (terminal) {
        // O_NOCTTY keeps the test process from taking this terminal as its own controlling one,
        // and O_CLOEXEC keeps this side of it out of tolv-run.
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        terminalPath = ptsname(terminal_);
        ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
        // Set before the fork, so tolv-run finds this size at its first query.
        resize(40, 120);
    }

    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        int in = -1;
        int out = -1;
        int err = -1;
        if (terminal) {
            setsid(); // opening the terminal then makes it the controlling one
            // Opened for reading as well, because the same descriptor serves as standard input
            // when there is no stdin file.
            out = err = open(terminalPath.c_str(), O_RDWR);
            in = hasInput ? open(inPath.c_str(), O_RDONLY) : out;
        } else {
            in = open(inPath.c_str(), O_RDONLY);
            setpgid(0, 0);
            out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // dup shares the file offset, so the two streams append after each other; a second
            // open would start at 0 and overwrite.
            err = oneFile ? dup(out) : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the test process. A
            // status of 120 means the setup failed, 121 that execve did.
            _exit(120);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Parent and child both set the group, so it exists whichever runs first. On a terminal the
    // parent must not do this: setsid fails in a process that already leads a group.
    if (!terminal) {
        setpgid(pid_, pid_);
    }
}

// The negative pid reaches the whole process group; the second kill covers a child that has not
// yet entered its own group. waitpid then leaves no zombie.
RunProcess::~RunProcess() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) {
        close(terminal_);
    }
}

void RunProcess::signal(int signo) const { kill(pid_, signo); }

void RunProcess::resize(unsigned short rows, unsigned short columns) const {
    const winsize size{rows, columns, 0, 0};
    ioctl(terminal_, TIOCSWINSZ, &size);
}

// Relies on the terminal being non-blocking: read fails once nothing is pending, which ends the
// loop instead of hanging the caller.
void RunProcess::readTerminal() {
    char bytes[4096];
    ssize_t got = 0;
    while ((got = read(terminal_, bytes, sizeof bytes)) > 0) {
        terminalText_.append(bytes, static_cast<std::size_t>(got));
    }
}

// Searches the output from its beginning, so text that appeared before the call counts too. The
// end of tolv-run does not cut the waiting short.
bool RunProcess::awaitOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (terminal_ >= 0) {
            readTerminal();
        }
        const std::string seen = terminal_ >= 0 ? terminalText_ : dir_.read("stdout");
        if (seen.find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void RunProcess::type(const std::string& bytes) const {
    // A short write on the non-blocking terminal fails the test rather than being retried.
    ASSERT_EQ(write(terminal_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

RunResult RunProcess::wait(std::chrono::milliseconds timeout) {
    RunResult result;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    // wait4 also delivers the resource usage, and with WNOHANG returns 0 while the child runs. It
    // comes before the deadline check, so a zero timeout still looks once.
    while ((done = wait4(pid_, &status, WNOHANG, &usage)) == 0 && Clock::now() < deadline) {
        if (terminal_ >= 0) {
            // Without this draining, a child that fills the terminal's buffer would block and
            // never end.
            readTerminal();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.elapsed = Clock::now() - started_;
    if (done == pid_) {
        // Keeps the destructor from signalling a pid the system may have given to another process.
        // After a timeout pid_ stays set, and the destructor does the killing.
        pid_ = -1;
        // An exit with 3 gives status 3 and signal 0; death by SIGKILL, signal 9, gives 137 and 9.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
        result.maxResidentKiB = usage.ru_maxrss;
    } else {
        ADD_FAILURE() << "tolv-run still running after " << timeout.count() << " ms";
    }
    if (terminal_ >= 0) {
        // Picks up what was written between the loop's last read and the end. The terminal merges
        // both streams, so err stays empty.
        readTerminal();
        result.out = terminalText_;
    } else {
        result.out = dir_.read("stdout");
        result.err = dir_.read("stderr");
    }
    return result;
}

RunResult runTolvRun(const WorkDir& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    RunProcess run(dir, args, env);
    return run.wait();
}

} // namespace tolv::test
