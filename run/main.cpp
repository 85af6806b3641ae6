// tolv-run: runs a command and publishes its real life (start, heartbeats, output tails, end)
// through two circular buffer producers, without getting in the command's way.
//
//   tolv-run [--servlet URL] [--job-id ID] [--name NAME] [--heartbeat SECONDS] [--tail LINES]
//            [--] COMMAND [ARG...]
//
// The command is started first; the monitoring runs on a thread of its own (MonitorThread), so a
// servlet that is down, silent, slow or failing neither delays the command nor changes its exit
// status. The main thread passes the command's output on (OutputPump) through pipes or, when
// tolv-run's standard output is a terminal, a pseudo-terminal (CommandStreams, TerminalSession),
// keeps its tails and passes signals on (runsignals).
//
// Exit status: the command's exit status; when signal N ended the command, tolv-run ends by
// signal N too, once the end row is out (without a core file of its own; exit status 128 + N
// only for a signal that does not end a process); 127 when it was not found and 126 when it could
// not be executed (with a shell-like message on standard error); 125 for tolv-run's own usage
// errors.
//
// When the command has ended, the monitor publishes the tails and the end row and withdraws both
// producers; tolv-run waits for it at most 10 s (TOLV_RUN_FINISH_MS may set a shorter bound, for
// tests), or until one more of the passed-on signals arrives (a first signal that comes only after
// the command ended does not count: see runsignals::signalAfterEnd). The monitor's requests get a
// deadline 300 ms before that bound (a request in flight is cut then, later ones fail at once),
// so it normally finishes in time and tolv-run exits as usual. Should it still not be done at the
// bound (a signal came, or it is stuck outside a request), the monitoring thread is not waited
// for: tolv-run writes its own last line (everything else it writes is unbuffered) and leaves with
// _exit(), so that no library is torn down under a thread still at work.

#include "ChildCommand.h"
#include "CommandStreams.h"
#include "MonitorLink.h"
#include "MonitorThread.h"
#include "OutputPump.h"
#include "OutputTail.h"
#include "RunOptions.h"
#include "RunSignals.h"
#include "TerminalSession.h"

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
    "standard input and output pass through unchanged, whatever the servlet does; on a\n"
    "terminal the command gets a pseudo-terminal of its own.\n"
    "\n"
    "  --servlet URL        the servlet's base URL (default: $TOLV_SERVLET, else\n"
    "                       producerServletLocation in CircularBufferProducer.props)\n"
    "  --job-id ID          job id (default: $TOLV_JOB_ID, else the batch system's id in\n"
    "                       its own notation: SLURM 42, 6_2 (array task), 42.0 (step),\n"
    "                       42.0.1 (task of a step), 42#1 (restarted); PBS $PBS_JOBID;\n"
    "                       LSF 42[2]; Grid Engine 42.2; else <start time>-<pid>)\n"
    "  --name NAME          quibDatabaseName of the rows (default: the batch system's job\n"
    "                       name, else the command's base name)\n"
    "  --heartbeat SECONDS  heartbeat row period, 1 to 86400 (default: heartbeat= in the\n"
    "                       site's tolv-run.conf, else 60)\n"
    "  --tail LINES         last lines of standard output and error to publish at the end,\n"
    "                       0 to 1000; 0 leaves both streams to the command (default 20)\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "Settings: CircularBufferProducer.props and XMLConverter.props in $HEAD_PATH, else $HOME,\n"
    "else the site directory (" TOLV_SITE_DIRECTORY ", /etc/tolv; $TOLV_SITE_DIR); the\n"
    "installed reply schema by default;\n"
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

/// On a pseudo-terminal: the window's size, and the command's stops and tolv-run's continuations
/// (job control), after a wake.
void followTerminal(TerminalSession& terminal, OutputPump& pump, pid_t pid, MonitorLink& link) {
    if (runsignals::takeWindowChange()) {
        terminal.copyWindowSize();
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid) {
        link.setRawTerminal(false);
        pump.allowInput(terminal.stopWithCommand(pid));
    } else if (const auto continuedAt = runsignals::takeContinued()) {
        pump.allowInput(terminal.takeTerminal());
        link.continued(*continuedAt);
    }
    link.setRawTerminal(terminal.raw());
}

/// Passes the command's output on until it has ended; returns how it ended.
CommandOutcome pumpUntilEnd(pid_t pid, int wakeFd, CommandStreams& streams, int realStdout,
                            MonitorLink& link) {
    OutputPump pump(wakeFd);
    streams.addTo(pump, realStdout);
    TerminalSession* terminal = streams.terminal();
    if (terminal != nullptr) {
        pump.onInput([terminal](const char* bytes, std::size_t size) { terminal->typed(bytes, size); });
        pump.allowInput(terminal->takeTerminal());
        link.setRawTerminal(terminal->raw());
    }
    int status = 0;
    rusage usage{};
    pump.run([&] {
        if (terminal != nullptr) {
            followTerminal(*terminal, pump, pid, link);
        } else if (const auto continuedAt = runsignals::takeContinued()) {
            link.continued(*continuedAt);
        }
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
    if (terminal != nullptr) {
        terminal->restore();
        link.setRawTerminal(false);
    }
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

/// Waits until the monitor is done (true), or the deadline has passed or a further signal came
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
    // Read before the monitor starts: it may set HEAD_PATH for the API meanwhile.
    const long boundMs = finishBoundMs();
    Pipe wake;
    Pipe done;
    CommandStreams streams(options.tailLines, kTailLineBytes);
    if (!wake.open(O_CLOEXEC | O_NONBLOCK) || !done.open(O_CLOEXEC) || !streams.open()) {
        MonitorLink::writeLine(std::string("cannot create a pipe or a pseudo-terminal: ") +
                               std::strerror(errno));
        return kUsageStatus;
    }
    CommandSetup setup;
    streams.prepare(setup);
    runsignals::install(wake.writeEnd, setup.mask, setup.defaults,
                        streams.mode() == StreamMode::Terminal);

    const Clock::time_point started = Clock::now();
    const StartedCommand command = startCommand(options.command, setup);
    runsignals::commandStarted(command.pid);
    streams.closeCommandEnds();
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
    plan.heartbeatGiven = options.heartbeatGiven;
    plan.servlet = options.servlet;
    plan.tailLines = options.tailLines;
    plan.startTime = startTime;
    plan.started = started;
    MonitorLink link(std::move(plan), done.writeEnd);
    MonitorThread monitor(link);
    runsignals::unblock();

    const CommandOutcome outcome =
        command.pid > 0 ? pumpUntilEnd(command.pid, wake.readEnd, streams, realStdout, link)
                        : notStartedOutcome(command.error);
    const Clock::time_point exitBound = Clock::now() + std::chrono::milliseconds(boundMs);
    link.finish({outcome, std::time(nullptr), streams.tails()}, exitBound - kRequestMargin);

    const bool monitorDone = awaitMonitor(done.readEnd, wake.readEnd, exitBound);
    // Rows are lost only once monitoring has begun; an unmonitored run has said so already.
    if (const long lost = link.rowsNotPublished(); lost > 0 && link.monitored()) {
        MonitorLink::writeLine(std::to_string(lost) + " rows could not be published");
    }
    if (!monitorDone) {
        link.removeOwnFiles();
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
