/*
 * Collects facts about the surrounding batch job and, for a SLURM job, asks squeue for the time
 * limit to work out the expected end. queryBatchFacts takes what the environment tells, then has
 * commandOutput run squeue; a failure there costs only that one fact. commandOutput joins a pipe
 * to a spawned child, reads until the output ends or the deadline comes, kills the child's process
 * group in the second case, and reaps the child in both. The text counts only when the output
 * ended and the exit status is 0.
 */
#include "BatchQuery.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::size_t kMaxOutput = 4096;
constexpr std::chrono::milliseconds kLimitQueryBound{3000};

/// A file descriptor, closed when it goes.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

/// The file actions and attributes of one spawn: output to `outputFd`, the rest on /dev/null,
/// a process group of its own, no signal blocked or caught.
class SpawnSetup {
public:
    explicit SpawnSetup(int outputFd) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The duplicate on standard output does not carry close-on-exec, so it survives the exec,
        // while the pipe's original descriptors, opened with O_CLOEXEC, do not.
        posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        // Ignored signals would stay ignored across exec, so they are put back to their default
        // action here.
        posix_spawnattr_setsigdefault(&attributes_, &all);
        // Group 0 makes the child's pid its group id as well, which is what lets commandOutput
        // reach the whole group through -pid.
        posix_spawnattr_setpgroup(&attributes_, 0);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

/// Reads `fd` until its end or `deadline`; false at the deadline.
bool readUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
    char buffer[1024];
    while (true) {
        // Worked out anew on each round, so that interruptions and small pieces of output do not
        // stretch the deadline. The value is cut to whole milliseconds: 0.6 ms left counts as 0
        // and ends the reading.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the last write end is closed. A read error other than EINTR also ends
        // the reading, and the exit status then decides.
        if (got <= 0) {
            return true;
        }
        // Output past the limit is still read and dropped, since a command facing a full pipe
        // would block. With 4000 bytes held and 1024 read, 96 are added.
        if (output.size() < kMaxOutput) {
            output.append(buffer, std::min(static_cast<std::size_t>(got), kMaxOutput - output.size()));
        }
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

std::string firstLine(const std::string& text) {
    // Without a line end, `end` is npos and the whole text is the line. " 1:00:00 \n2:00:00" gives
    // "1:00:00"; a blank first line gives an empty string.
    const std::size_t end = text.find_first_of("\r\n");
    const std::string line = text.substr(0, end);
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t");
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> commandOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds bound) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    OwnedFd reader(ends[0]);
    OwnedFd writer(ends[1]);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t pid = -1;
    {
        const SpawnSetup setup(writer.get());
        if (::posix_spawnp(&pid, arguments[0], setup.actions(), setup.attributes(), arguments.data(),
                           environ) != 0) {
            return std::nullopt;
        }
    }
    // The parent's write end must go before the reading starts: while it is open the pipe never
    // ends, and even a quick command would run into the deadline.
    writer.reset();
    std::string output;
    const bool ended = readUntil(reader.get(), std::chrono::steady_clock::now() + bound, output);
    if (!ended) {
        ::kill(-pid, SIGKILL);
    }
    // Reaping comes after the kill: until then the child's pid stays taken, so -pid cannot have
    // come to mean another group.
    const int status = reap(pid);
    if (!ended || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

std::vector<BatchFact> queryBatchFacts(std::time_t startTime) {
    const EnvironmentLookup environment = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as not set.
        return value && *value ? value : nullptr;
    };
    std::vector<BatchFact> facts = batchFacts(environment);
    const std::string job = slurmLimitJob(environment);
    if (job.empty()) {
        return facts;
    }
    const std::optional<std::string> limit =
        commandOutput({"squeue", "-h", "-j", job, "-o", "%l"}, kLimitQueryBound);
    if (limit) {
        if (const std::optional<long long> seconds = slurmLimitSeconds(firstLine(*limit))) {
            facts.push_back(slurmExpectedEnd(startTime, *seconds));
        }
    }
    return facts;
}
