// tolv-run: runs a command and publishes its real life (start, heartbeats, output tails, end)
// through two circular buffer producers, without getting in the command's way.
//
//   tolv-run [--job-id ID] [--name NAME] [--heartbeat SECONDS] [--tail LINES] [--] COMMAND [ARG...]
//
// The command is started first; the monitoring runs on a thread of its own (MonitorThread), so a
// servlet that is down, silent, slow or failing neither delays the command nor changes its exit
// status. The main thread passes the command's output on (OutputPump), keeps its tails and passes
// signals on (runsignals).
//
// Exit status: the command's exit status; when signal N ended the command, tolv-run ends by
// signal N too, once the end row is out (without a core file of its own; exit status 128 + N
// only for a signal that does not end a process); 127 when it was not found and 126 when it could
// not be executed (with a shell-like message on standard error); 125 for tolv-run's own usage
// errors.
//
// When the command has ended, the monitor publishes the tails and the end row and withdraws both
// producers; tolv-run waits for it at most 10 s (TOLV_RUN_FINISH_MS may set a shorter bound, for
// tests), or until one more of the passed-on signals arrives. The monitor's requests get a
// deadline 300 ms before that bound (a request in flight is cut then, later ones fail at once),
// so it normally finishes in time and tolv-run exits as usual. Should it still not be done at the
// bound (a signal came, or it is stuck outside a request), the monitoring thread is not waited
// for: tolv-run writes its own last line (everything else it writes is unbuffered) and leaves with
// _exit(), so that no library is torn down under a thread still at work.

#include "ChildCommand.h"
#include "MonitorLink.h"
#include "MonitorThread.h"
#include "OutputPump.h"
#include "OutputTail.h"
#include "RunOptions.h"
#include "RunSignals.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "Usage: tolv-run [OPTION]... [--] COMMAND [ARGUMENT]...\n"
    "Run COMMAND and publish its start, heartbeats, output tails and end as rows of\n"
    "quibJobExOutStandardInfo and quibJobExOutMessage. The command's exit status, signals,\n"
    "standard input and output pass through unchanged, whatever the servlet does.\n"
    "\n"
    "  --job-id ID          job id (default: $TOLV_JOB_ID, else the batch system's id in\n"
    "                       its own notation: SLURM 42, 6_2 (array task), 42.0 (step),\n"
    "                       42.0.1 (task of a step), 42#1 (restarted); PBS $PBS_JOBID;\n"
    "                       LSF 42[2]; Grid Engine 42.2; else <start time>-<pid>)\n"
    "  --name NAME          quibDatabaseName of the rows (default: the batch system's job\n"
    "                       name, else the command's base name)\n"
    "  --heartbeat SECONDS  heartbeat row period, 1 to 86400 (default 60)\n"
    "  --tail LINES         last lines of standard output and error to publish at the end,\n"
    "                       0 to 1000; 0 leaves both streams to the command (default 20)\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Settings: CircularBufferProducer.props and XMLConverter.props in $HEAD_PATH, else $HOME;\n"
    "QUIB_DATABASE_HOST; QUIB_HOSTNAME_FILE (first word is the host name; default: the\n"
    "machine's name); ./log4cpp.init, else $TOLV_LOG4CPP_INIT, configures the API's logging.\n"
    "\n"
    "Exit status: the command's; if signal N ended the command, tolv-run ends by signal N\n"
    "too; 127 if it was not found; 126 if it could not be executed; 125 for a usage error\n"
    "of tolv-run.\n";

constexpr int kUsageStatus = 125;
constexpr std::size_t kCommandLineBytes = 4096;
constexpr std::size_t kTailLineBytes = 1024;
constexpr long kFinishBoundMs = 10000;
/// The monitor's requests end this much before tolv-run's bound, so that it can count what is
/// left, withdraw (or fail to) and finish in time.
constexpr std::chrono::milliseconds kRequestMargin{300};

/// A pipe whose ends are closed when it goes (unless taken).
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    bool open(int flags) {
        int ends[2];
        if (::pipe2(ends, flags) != 0) {
            return false;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
        return true;
    }
    void closeWriteEnd() { closeEnd(writeEnd); }
    int takeReadEnd() {
        const int end = readEnd;
        readEnd = -1;
        return end;
    }
    ~Pipe() {
        closeEnd(readEnd);
        closeEnd(writeEnd);
    }

private:
    static void closeEnd(int& end) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
};

void writeText(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0 && errno != EINTR) {
            return;
        }
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
}

/// Descriptors 0 to 2 that are closed get /dev/null, so that no pipe of ours lands on them.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0) {
            return;
        }
    }
}

/// Gives the producer API a standard output that goes nowhere: the library writes a few failure
/// texts there, and every byte on tolv-run's standard output is the command's. (Its standard
/// error streams are quietened by the monitoring module.) Returns a private descriptor for the
/// real standard output.
int quietenLibraryOutput() {
    const int realStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (realStdout < 0 || nowhere < 0) {
        return STDOUT_FILENO;
    }
    ::dup2(nowhere, STDOUT_FILENO);
    ::close(nowhere);
    return realStdout;
}

long finishBoundMs() {
    const char* text = std::getenv("TOLV_RUN_FINISH_MS");
    if (text == nullptr || *text == '\0') {
        return kFinishBoundMs;
    }
    const long wanted = std::strtol(text, nullptr, 10);
    return wanted >= 0 && wanted < kFinishBoundMs ? wanted : kFinishBoundMs;
}

/// Passes the command's output on until it has ended; returns how it ended.
CommandOutcome pumpUntilEnd(pid_t pid, int wakeFd, Pipe& out, Pipe& err, int realStdout,
                            OutputTail& outTail, OutputTail& errTail) {
    OutputPump pump(wakeFd);
    if (out.readEnd >= 0) {
        pump.addStream(out.takeReadEnd(), realStdout, outTail);
        pump.addStream(err.takeReadEnd(), STDERR_FILENO, errTail);
    }
    int status = 0;
    rusage usage{};
    pump.run([&] {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != pid) {
            return false;
        }
        runsignals::commandEnded();
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        return true;
    });
    return outcomeOf(status, usage);
}

/// Leaves as the command did: by its signal, or with its exit status.
[[noreturn]] void leaveAs(const CommandOutcome& outcome) {
    if (outcome.kind == CommandOutcome::Kind::Killed) {
        runsignals::dieBy(outcome.code);
    }
    runsignals::release();
    ::_exit(outcome.exitStatus());
}

/// Waits until the monitor is done (true), or the deadline has passed or one more signal came
/// (false).
bool awaitMonitor(int doneFd, int wakeFd, Clock::time_point deadline) {
    while (!runsignals::signalAfterEnd()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd waited[2] = {{doneFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waited, 2, static_cast<int>(left)) > 0) {
            if (waited[0].revents != 0) {
                return true;
            }
            char bytes[64];
            while (::read(wakeFd, bytes, sizeof bytes) > 0) {
            }
        }
    }
    return false;
}

int run(const RunOptions& options, std::time_t startTime) {
    Pipe wake;
    Pipe done;
    Pipe out;
    Pipe err;
    if (!wake.open(O_CLOEXEC | O_NONBLOCK) || !done.open(O_CLOEXEC) ||
        (options.tailLines > 0 && (!out.open(O_CLOEXEC) || !err.open(O_CLOEXEC)))) {
        MonitorLink::writeLine(std::string("cannot create a pipe: ") + std::strerror(errno));
        return kUsageStatus;
    }
    CommandSetup setup;
    setup.stdoutFd = out.writeEnd;
    setup.stderrFd = err.writeEnd;
    runsignals::install(wake.writeEnd, setup.mask, setup.defaults);

    const Clock::time_point started = Clock::now();
    const StartedCommand command = startCommand(options.command, setup);
    runsignals::commandStarted(command.pid);
    out.closeWriteEnd();
    err.closeWriteEnd();
    const int realStdout = quietenLibraryOutput();
    if (command.pid <= 0) {
        MonitorLink::writeLine(notStartedMessage(options.command.front(), command.error));
    }

    MonitorPlan plan;
    plan.jobId = options.jobId.empty() ? defaultJobId(std::getenv, startTime, ::getpid())
                                       : options.jobId;
    plan.name = options.name.empty() ? defaultName(std::getenv, options.command.front()) : options.name;
    plan.commandLine = commandLine(options.command, kCommandLineBytes);
    plan.execPath = command.path;
    plan.heartbeatSeconds = options.heartbeatSeconds;
    plan.tailLines = options.tailLines;
    plan.startTime = startTime;
    plan.started = started;
    MonitorLink link(std::move(plan), done.writeEnd);
    MonitorThread monitor(link);
    runsignals::unblock();

    OutputTail outTail(options.tailLines, kTailLineBytes);
    OutputTail errTail(options.tailLines, kTailLineBytes);
    const CommandOutcome outcome =
        command.pid > 0
            ? pumpUntilEnd(command.pid, wake.readEnd, out, err, realStdout, outTail, errTail)
            : notStartedOutcome(command.error);
    const Clock::time_point exitBound = Clock::now() + std::chrono::milliseconds(finishBoundMs());
    link.finish({outcome, std::time(nullptr), outTail.lines(), errTail.lines()},
                exitBound - kRequestMargin);

    const bool monitorDone = awaitMonitor(done.readEnd, wake.readEnd, exitBound);
    if (const long lost = link.rowsNotPublished(); lost > 0) {
        MonitorLink::writeLine(std::to_string(lost) + " rows could not be published");
    }
    if (!monitorDone) {
        leaveAs(outcome);
    }
    monitor.join();
    if (outcome.kind == CommandOutcome::Kind::Killed) {
        leaveAs(outcome);
    }
    runsignals::release();
    return outcome.exitStatus();
}

} // namespace

int main(int argc, char* argv[]) {
    const std::time_t startTime = std::time(nullptr);
    ensureStandardDescriptors();
    const ParsedArguments parsed = parseRunArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case ParsedArguments::Action::Help:
        writeText(STDOUT_FILENO, kUsage);
        return 0;
    case ParsedArguments::Action::Version:
        writeText(STDOUT_FILENO, "tolv-run " TOLV_VERSION "\n");
        return 0;
    case ParsedArguments::Action::UsageError:
        MonitorLink::writeLine(parsed.error + "\nTry 'tolv-run --help' for more information.");
        return kUsageStatus;
    case ParsedArguments::Action::Run:
        break;
    }
    return run(parsed.options, startTime);
}
