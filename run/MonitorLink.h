#ifndef TOLV_CLIENT_MONITORLINK_H_
#define TOLV_CLIENT_MONITORLINK_H_

// What tolv-run's main thread and its monitoring thread share. The monitoring side lives in a
// module of its own (loaded on the monitoring thread, so that the producer API's libraries cost
// the command's start nothing); everything here is inline, so that both sides build it alike.

#include "OutputTail.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

/// What the command and the descendants it waited for used, from wait4.
struct CommandUsage {
    /// False when the command did not run or was not reaped with wait4.
    bool known = false;
    long maxRssKiB = 0;
    double userSeconds = 0;
    double systemSeconds = 0;

    static CommandUsage of(const rusage& usage) {
        const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return {true, usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
};

/// How the wrapped command ended.
struct CommandOutcome {
    enum class Kind { Exited, Killed, NotStarted };
    Kind kind = Kind::NotStarted;
    /// The exit status, the signal number, or 127 (not found) / 126 (not executable).
    int code = 127;
    CommandUsage usage;

    CommandOutcome(Kind kind_ = Kind::NotStarted, int code_ = 127) : kind(kind_), code(code_) {}

    /// tolv-run's own exit status: the command's, 128 + the signal, or 127 / 126.
    int exitStatus() const { return kind == Kind::Killed ? 128 + code : code; }
    /// The end row's state: "exited", "killed" or "not-started".
    const char* state() const {
        switch (kind) {
        case Kind::Exited:
            return "exited";
        case Kind::Killed:
            return "killed";
        default:
            return "not-started";
        }
    }
};

/// What the monitor publishes about a run, fixed when the command has been started.
struct MonitorPlan {
    std::string jobId;
    std::string name;
    std::string commandLine;
    std::string execPath;
    int heartbeatSeconds = 60;
    /// False: --heartbeat was not given, so a site's default heartbeat applies.
    bool heartbeatGiven = false;
    /// --servlet, or empty.
    std::string servlet;
    int tailLines = 20;
    std::time_t startTime = 0;
    std::chrono::steady_clock::time_point started;
};

/// The tail of one output stream and the message kind it is published as: "stdout", "stderr",
/// or "output" for standard output and error carried as one stream.
struct PublishedTail {
    std::string kind;
    std::vector<TailLine> lines;
};

/// What the main thread hands over when the command has ended.
struct RunEnding {
    CommandOutcome outcome;
    std::time_t endTime = 0;
    std::vector<PublishedTail> tails;
};

/// The channel between the two threads: the plan, the ending (handed over once), the deadline of
/// the servlet requests that follows from it, the count of rows meant for the servlet and of those
/// it took, one-line reports on standard error, and a pipe that becomes readable when the monitor
/// has finished.
class MonitorLink {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    /// Sets the deadline of every request the monitor makes; lock-free, may cut a request in
    /// flight.
    using DeadlineSetter = void (*)(Deadline);

    /// The start row and the command row are meant from the start.
    MonitorLink(MonitorPlan plan, int doneFd) : plan_(std::move(plan)), doneFd_(doneFd) {}

    MonitorLink(const MonitorLink&) = delete;
    MonitorLink& operator=(const MonitorLink&) = delete;

    const MonitorPlan& plan() const { return plan_; }

    /// The rows of what the command used: maxrss, cpuUser, cpuSystem and wall.
    static constexpr int kUsageRows = 4;

    /// Main thread: the command has ended; its tails, the end row and (when known) the rows of
    /// what it used are meant too, and no request may go on past `requestDeadline`.
    void finish(RunEnding ending, Deadline requestDeadline) {
        std::size_t tailRows = 0;
        for (const PublishedTail& tail : ending.tails) {
            tailRows += tail.lines.size();
        }
        rowsMeant_ += static_cast<long>(tailRows + 1 + (ending.outcome.usage.known ? kUsageRows : 0));
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = std::chrono::steady_clock::now();
        ending_ = std::move(ending);
        requestDeadline_ = requestDeadline;
        if (setDeadline_ != nullptr) {
            setDeadline_(requestDeadline);
        }
        changed_.notify_all();
    }

    /// Monitor: how the deadline of its requests is set, at once if the command has ended.
    void onRequestDeadline(DeadlineSetter setDeadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        setDeadline_ = setDeadline;
        if (requestDeadline_) {
            setDeadline_(*requestDeadline_);
        }
    }

    /// Monitor: waits until the ending has been handed over, tolv-run has been continued or
    /// `until` has come; true with the ending moved into `ending`.
    bool waitForEnding(std::chrono::steady_clock::time_point until, RunEnding& ending) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, until, [this] { return ending_.has_value() || continuedAt_.has_value(); });
        if (!ending_) {
            return false;
        }
        ending = std::move(*ending_);
        ending_.reset();
        return true;
    }

    /// Main thread: tolv-run was continued (SIGCONT) at `at`; the monitor's wait ends.
    void continued(std::chrono::steady_clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        continuedAt_ = at;
        changed_.notify_all();
    }

    /// Monitor: when tolv-run was last continued, once after each continuation.
    std::optional<std::chrono::steady_clock::time_point> takeContinued() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::optional<std::chrono::steady_clock::time_point> at = continuedAt_;
        continuedAt_.reset();
        return at;
    }

    /// Monitor, once it has the ending: when the main thread handed it over.
    std::chrono::steady_clock::time_point endedAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

    /// Monitor: both producers registered; from now on rows that are lost are worth a report.
    void markMonitored() { monitored_ = true; }
    bool monitored() const { return monitored_; }

    /// Main thread: tolv-run's terminal is in raw mode (true) or not; reports end in "\r\n" while
    /// it is, so that each begins at the line's start.
    void setRawTerminal(bool raw) { rawTerminal_ = raw; }

    /// Monitor: files of its own that must go when tolv-run leaves without waiting for it.
    void ownFiles(std::vector<std::string> files) {
        std::lock_guard<std::mutex> lock(mutex_);
        ownFiles_ = std::move(files);
    }
    /// Removes those files (the last one may be their directory); done by the monitor as it ends,
    /// or by the main thread when it leaves without the monitor.
    void removeOwnFiles() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& file : ownFiles_) {
            if (::unlink(file.c_str()) != 0 && errno == EISDIR) {
                ::rmdir(file.c_str());
            }
        }
        ownFiles_.clear();
    }

    void rowMeant() { ++rowsMeant_; }
    void rowPublished() { ++rowsPublished_; }
    long rowsNotPublished() const { return rowsMeant_ - rowsPublished_; }

    /// Writes "tolv-run: <text>" on standard error the first time a report of this kind is made.
    void reportOnce(const std::string& kind, const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!reported_.insert(kind).second) {
                return;
            }
        }
        writeLine(text, rawTerminal_ ? "\r\n" : "\n");
    }

    /// Writes "tolv-run: <text>" and a line end on standard error in one write.
    static void writeLine(const std::string& text, const char* lineEnd = "\n") {
        std::string line = "tolv-run: " + text + lineEnd;
        if (lineEnd[0] == '\r') {
            for (std::size_t at = line.find('\n'); at != std::string::npos && at + 2 < line.size();
                 at = line.find('\n', at + 2)) {
                line.insert(at, 1, '\r');
            }
        }
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (written <= 0) {
                return;
            }
            done += static_cast<std::size_t>(written);
        }
    }

    /// Monitor: everything is done; the main thread may exit.
    void markDone() {
        const char byte = 1;
        while (::write(doneFd_, &byte, 1) < 0 && errno == EINTR) {
        }
    }

private:
    const MonitorPlan plan_;
    const int doneFd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<RunEnding> ending_;
    std::optional<std::chrono::steady_clock::time_point> continuedAt_;
    std::chrono::steady_clock::time_point ended_;
    std::optional<Deadline> requestDeadline_;
    DeadlineSetter setDeadline_ = nullptr;
    std::set<std::string> reported_;
    std::vector<std::string> ownFiles_;
    std::atomic<bool> monitored_{false};
    std::atomic<bool> rawTerminal_{false};
    std::atomic<long> rowsMeant_{2};
    std::atomic<long> rowsPublished_{0};
};

/// The monitoring module's entry point, run on the monitoring thread: registers, publishes and
/// withdraws, and returns when everything is done (the caller then calls markDone()).
extern "C" void tolvRunMonitor(MonitorLink& link);
using TolvRunMonitorEntry = void (*)(MonitorLink&);

#endif // TOLV_CLIENT_MONITORLINK_H_
