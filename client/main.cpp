// tolv-job: publishes the life of one monitored job (start row, a counter row every two
// seconds, end row) through two circular buffer producers.
//
//   tolv-job [iterations [job-id]]
//   tolv-job --help | --version       (as the only argument: usage or version, exit 0, nothing sent)
//
// Settings from the environment:
//   QUIB_HOSTNAME_FILE  file whose first word is the host name (unset or empty: /etc/HOSTNAME, else
//                       /etc/hostname, else the system's host name)
//   QUIB_DATABASE_HOST  database host written into the rows and predicates (unset or empty: the
//                       build's default, CMake cache variable TOLV_DATABASE_HOST)
//   QUIB_REQUEST_LIMIT_MS  bound of one request's whole transfer, from its connection (10000)
//   QUIB_STOP_BUDGET_MS    time all requests left after SIGINT or SIGTERM get together (10000)
//
// Exit status: 0 after a complete run; 1 when the host name cannot be read (the file named by
// QUIB_HOSTNAME_FILE cannot be opened or is not a regular file); 255 when ./log4cpp.init cannot
// configure logging; 2 when a producer cannot register (standard error names the failure: its
// exception chain, a "Caused by:" section per level); 128 + the signal number after SIGINT or
// SIGTERM, once the closing message and the end row are published and both producers withdrawn
// (those requests, and the one in progress, end within QUIB_STOP_BUDGET_MS in all; what does not
// fit is logged as failed).

#include "HostName.h"
#include "Quib.h"

#include <info/LogSetup>
#include <info/LogText>
#include <info/ServletConnection>
#include <info/TolvException>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>

namespace {

const char* const usage =
    "Usage: tolv-job [iterations [job-id]]\n"
    "       tolv-job --help | --version\n"
    "\n"
    "Publishes the life of one monitored job: a start row, a start message, `iterations` counter\n"
    "rows two seconds apart (default 1), a closing message and an end row, then withdraws its two\n"
    "producers. The job id defaults to 42. Both numbers are read like atoi; zero, negative or\n"
    "non-numeric values take the default.\n"
    "\n"
    "Needs ./log4cpp.init (log4cpp's simple configurator) and CircularBufferProducer.props and\n"
    "XMLConverter.props in $HEAD_PATH, or in $HOME when HEAD_PATH is not set.\n"
    "\n"
    "Environment:\n"
    "  QUIB_HOSTNAME_FILE  file whose first word is the host name\n"
    "                      (default: /etc/HOSTNAME, else /etc/hostname, else the system's name)\n"
    "  QUIB_DATABASE_HOST  database host written into every row (default: " TOLV_DEFAULT_DATABASE_HOST ")\n"
    "  QUIB_REQUEST_LIMIT_MS  bound of one request's whole transfer (default 10000)\n"
    "  QUIB_STOP_BUDGET_MS    time the requests left after SIGINT or SIGTERM get in all\n"
    "                         (default 10000)\n"
    "\n"
    "Exit status: 0 complete run; 1 no host name; 2 a producer cannot register;\n"
    "255 logging cannot be configured; 128 + N after signal N (SIGINT, SIGTERM).\n";

/// Answers --help or --version given as the only argument; false for every other command line.
bool answeredInformationRequest(int argc, char* argv[]) {
    if (argc != 2) {
        return false;
    }
    const std::string argument = argv[1];
    if (argument == "--help") {
        std::cout << usage;
    } else if (argument == "--version") {
        std::cout << "tolv-job " TOLV_VERSION "\n";
    } else {
        return false;
    }
    return true;
}

volatile std::sig_atomic_t stopSignal = 0;
/// The time that the requests left after a stop signal get, all of them together.
std::chrono::milliseconds stopBudget(10000);

/// Records the first stop signal and gives the remaining requests (closing message, end row,
/// withdrawals, and the one in progress) one budget in all. Safe in a signal handler: the
/// deadline is a lock-free atomic store and the clock a clock_gettime call.
void beginStop(int signo) {
    if (stopSignal != 0) {
        return;
    }
    vrk::info::ServletConnection::setDeadline(std::chrono::steady_clock::now() + stopBudget);
    stopSignal = signo;
}

void onStopSignal(int signo) { beginStop(signo); }

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

/// Like atoi, but a number beyond the range of int is held at its nearest end instead of being
/// undefined.
int toInt(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

const char* setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

/// A setting of milliseconds: a positive decimal number, else the fallback.
std::chrono::milliseconds millisecondsSetting(const char* name, std::chrono::milliseconds fallback) {
    const char* text = setting(name, nullptr);
    if (text == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? std::chrono::milliseconds(value) : fallback;
}

/// Copies the host name into acHostName: from the file named by QUIB_HOSTNAME_FILE when it is
/// set, else from the first of /etc/HOSTNAME and /etc/hostname that holds a word, else the
/// system's own name. False when no name can be had (a named file that cannot be read).
bool readHostName() {
    const char* named = setting("QUIB_HOSTNAME_FILE", nullptr);
    const std::optional<std::string> name =
        named != nullptr ? tolv::hostNameFromFile(named, sizeof acHostName - 1) : tolv::defaultHostName();
    if (!name) {
        return false;
    }
    name->copy(acHostName, sizeof acHostName - 1);
    acHostName[std::min(name->size(), sizeof acHostName - 1)] = '\0';
    return true;
}

/// Waits two seconds in a child "sleep 2s". system() ignores SIGINT in this process while the
/// child runs, so a Ctrl-C shows only as a child killed by SIGINT.
void pauseTwoSeconds() {
    const int status = std::system("sleep 2s");
    if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) {
        beginStop(SIGINT);
    }
}

int runJob(int iIterations) {
    std::unique_ptr<Quib> job;
    try {
        job = std::make_unique<Quib>();
    } catch (const vrk::info::TolvException& e) {
        std::cerr << "tolv-job: " << vrk::info::LogText::chain(e.what()) << std::endl;
        return stopSignal != 0 ? 128 + stopSignal : 2;
    }
    job->updateJobParameter(iJobId, "test", "comment", "I''ve started...");
    for (int i = 0; i < iIterations && stopSignal == 0; ++i) {
        std::cout << "Waiting 2 seconds" << std::endl;
        pauseTwoSeconds();
        if (stopSignal != 0) {
            break;
        }
        char acCounter[16];
        std::snprintf(acCounter, sizeof acCounter, "%d", i);
        job->updateJobParameter(iJobId, "test", "counter", acCounter);
    }
    job->updateJobParameter(iJobId, "test", "comment", "... so I''ll finish.");
    job.reset();
    return stopSignal != 0 ? 128 + stopSignal : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (answeredInformationRequest(argc, argv)) {
        return 0;
    }
    int iIterations = 0;
    if (argc > 1) {
        iIterations = toInt(argv[1]);
    }
    if (iIterations < 1) {
        iIterations = 1;
    }
    if (argc > 2) {
        iJobId = toInt(argv[2]);
    }
    if (iJobId < 1) {
        iJobId = std::atoi("42");
    }
    if (const char* databaseHost = setting("QUIB_DATABASE_HOST", nullptr)) {
        acDatabaseHost = databaseHost;
    }
    vrk::info::ServletConnection::setTransferTimeLimit(millisecondsSetting(
        "QUIB_REQUEST_LIMIT_MS", vrk::info::ServletConnection::defaultTransferTimeLimit));
    stopBudget = millisecondsSetting("QUIB_STOP_BUDGET_MS", stopBudget);

    if (!readHostName()) {
        std::cout << "Can't get hostname\n\n" << std::flush;
        return 1;
    }
    try {
        vrk::info::configureLogging("./log4cpp.init");
    } catch (const log4cpp::ConfigureFailure& e) {
        std::cout << "Log4cpp Configure Problem " << e.what() << std::endl;
        return -1;
    }
    installStopHandlers();
    const int status = runJob(iIterations);
    log4cpp::Category::shutdown();
    return status;
}
