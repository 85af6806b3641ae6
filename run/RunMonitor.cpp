#include "RunMonitor.h"

#include "BatchQuery.h"
#include "HostName.h"
#include "RunLogging.h"

#include <info/ServletConnection>
#include <info/TolvException>

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

using SystemClock = std::chrono::system_clock;

constexpr int kHeartbeatsKept = 100;
/// Room in the message producer's remote buffer for the run's notes: what the command used,
/// gaps, suspensions.
constexpr int kNotesKept = 20;
/// Room for what the batch system tells of the run (BatchFacts): the most facts of one system.
constexpr int kBatchFactsKept = 10;
/// The request parameters of one insert request at most: well within the reference servlet's
/// request line of 1 MiB. A servlet that answers 414 gets half as much each time, down to one
/// row a request.
constexpr std::size_t kMaxBatchBytes = 768 * 1024;
/// While rows wait, they are sent again this often at least.
constexpr Clock::duration kRetryPeriod = std::chrono::seconds(5);
/// The longest wait of the monitor: a stop of tolv-run is measured to within this.
constexpr Clock::duration kLookPeriod = std::chrono::seconds(1);
/// Registrations again within one flush.
constexpr int kRecoveriesPerFlush = 2;
constexpr std::size_t kHostNameBytes = 255;

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string seconds(std::time_t time) { return std::to_string(static_cast<long long>(time)); }
std::string now() { return seconds(std::time(nullptr)); }

std::string decimalSeconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

/// A wait that ends this much later than due (or a system clock this much ahead of the steady
/// one) was a suspension: far more than a busy machine's delay, and a quarter of a heartbeat.
Clock::duration suspensionThreshold(int heartbeatSeconds) {
    return std::max<Clock::duration>(std::chrono::seconds(2),
                                     std::chrono::seconds(heartbeatSeconds) / 4);
}

/// The reply schema installed with this module (beside it in the install tree, wherever that
/// was put); run from the build tree, the source tree's.
std::string defaultSchema() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&tolvRunMonitor), &info) != 0 && info.dli_fname != nullptr) {
        const std::string module = info.dli_fname;
        const std::string directory = module.substr(0, module.rfind('/'));
        if (directory == TOLV_RUN_BUILD_DIR)
            return TOLV_SOURCE_SCHEMA;
        return directory + "/" + TOLV_SCHEMA_FROM_MODULE;
    }
    return TOLV_INSTALLED_SCHEMA;
}

SettingsSearch settingsSearch(const MonitorPlan& plan) {
    const EnvironmentLookup environment = [](const char* name) { return std::getenv(name); };
    return {plan.servlet, environment, tolv::siteDirectories(environment, TOLV_SITE_DIRECTORY),
            defaultSchema()};
}

int heartbeatOf(const MonitorPlan& plan, const MonitorSettings& settings) {
    return plan.heartbeatGiven ? plan.heartbeatSeconds
                               : settings.siteHeartbeat.value_or(plan.heartbeatSeconds);
}

} // namespace

std::string runHostName() {
    if (const char* file = setting("QUIB_HOSTNAME_FILE")) {
        const std::optional<std::string> word = tolv::hostNameFromFile(file, kHostNameBytes);
        if (word && !word->empty()) {
            return *word;
        }
    }
    return tolv::defaultHostName({}, kHostNameBytes).value_or("");
}

std::string loginName() {
    const uid_t uid = ::getuid();
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

RunMonitor::RunMonitor(MonitorLink& link)
    : link_(link), plan_(link.plan()), settings_(findSettings(settingsSearch(plan_))),
      heartbeatSeconds_(heartbeatOf(plan_, settings_)),
      rows_(RunIdentity{setting("QUIB_DATABASE_HOST") ? setting("QUIB_DATABASE_HOST")
                                                       : TOLV_DEFAULT_DATABASE_HOST,
                        plan_.name, plan_.jobId, runHostName(), plan_.execPath, loginName(),
                        seconds(plan_.startTime)}),
      producers_(watch_, rows_.predicate(), heartbeatSeconds_,
                 2 * plan_.tailLines + 1 + kHeartbeatsKept + kNotesKept + kBatchFactsKept),
      maxBatchBytes_(kMaxBatchBytes),
      suspensions_(suspensionThreshold(heartbeatSeconds_), kLookPeriod) {}

RunMonitor::~RunMonitor() { link_.ownFiles({}); }

void RunMonitor::run() {
    if (!prepareSettings() || !registerProducers()) {
        return;
    }
    link_.markMonitored();
    lastAnswer_ = SystemClock::now();
    pending_.keep(RowTable::Info, rows_.startRow(now()));
    pending_.push(RowTable::Messages, rows_.messageRow("run", "command", plan_.commandLine, now()));
    flush();
    for (const BatchFact& fact : queryBatchFacts(plan_.startTime)) {
        link_.rowMeant();
        message(fact.kind, fact.name, fact.value);
    }
    flush();
    queueEnding(beatUntilEnding());
    withdraw();
}

/// Hands the settings found to the API; false (with a report) when the run cannot be monitored.
bool RunMonitor::prepareSettings() {
    for (const std::string& warning : settings_.warnings) {
        link_.reportOnce("site", warning);
    }
    std::string problem = settings_.problem;
    if (problem.empty() && !settings_.apiFindsThem) {
        const EnvironmentLookup environment = [](const char* name) { return std::getenv(name); };
        headPath_ = std::make_unique<PrivateHeadPath>(settings_, environment);
        link_.ownFiles(headPath_->files());
        problem = headPath_->error();
        // The command has its environment already; only the API, on this thread, reads this.
        if (problem.empty() && ::setenv("HEAD_PATH", headPath_->path().c_str(), 1) != 0) {
            problem = "cannot set HEAD_PATH";
        }
    }
    if (!problem.empty()) {
        link_.reportOnce("unavailable",
                         "monitoring unavailable: " + problem + "; the command runs unmonitored");
        return false;
    }
    return true;
}

bool RunMonitor::registerProducers() {
    for (const RowTable table : {RowTable::Info, RowTable::Messages}) {
        const SendResult registered = producers_.registerProducer(table);
        if (!registered.ok()) {
            link_.reportOnce("unavailable", "monitoring unavailable: " + registered.reason +
                                                "; the command runs unmonitored");
            withdraw();
            return false;
        }
    }
    return true;
}

void RunMonitor::message(const std::string& kind, const std::string& name,
                         const std::string& value) {
    pending_.push(RowTable::Messages, rows_.messageRow(kind, name, value, now()));
}

/// A "run" message that the link did not count among the rows meant from the start.
void RunMonitor::note(const std::string& name, const std::string& value) {
    link_.rowMeant();
    message("run", name, value);
}

void RunMonitor::flush() {
    recoveries_ = 0;
    // Each round takes rows off, halves the batch, or registers again (a bounded number of
    // times); the bound on rounds is a guard only.
    for (int round = 0; round < 100000 && !pending_.empty(); ++round) {
        if (!sendFront()) {
            return;
        }
    }
}

/// Sends the first batch of the queue; false when the rest must wait.
bool RunMonitor::sendFront() {
    const RowTable table = pending_.frontTable();
    const std::vector<std::string> batch =
        pending_.frontBatch(maxBatchBytes_, MonitorProducers::maxBatchRows);
    const SendResult sent = producers_.send(table, batch);
    if (sent.ok()) {
        pending_.pop(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            link_.rowPublished();
        }
        answered();
        return true;
    }
    switch (*sent.failure) {
    case SendFailure::UnknownProducer:
        return ++recoveries_ <= kRecoveriesPerFlush && recover();
    case SendFailure::TooLarge:
        if (batch.size() > 1) {
            std::size_t bytes = 0;
            for (const std::string& row : batch) {
                bytes += requestBytes(row);
            }
            maxBatchBytes_ = std::min(maxBatchBytes_, bytes) / 2;
            return true;
        }
        [[fallthrough]];
    case SendFailure::Refused:
        reportFailure(sent.reason);
        pending_.pop(batch.size());
        return true;
    case SendFailure::Unreachable:
        break;
    }
    lostContact(sent);
    return false;
}

/// Registers both producers again (a lease that lapsed lapsed for both: they share the interval
/// and the outage); false when the servlet cannot be reached.
bool RunMonitor::recover() {
    for (const RowTable table : {RowTable::Info, RowTable::Messages}) {
        const SendResult registered = producers_.registerProducer(table);
        if (!registered.ok()) {
            lostContact(registered);
            return false;
        }
    }
    outage_ = true; // the leases lapsed: the servlet did not hear from the run for that long
    answered();
    if (producers_.storedInfoRows() == 0L) {
        // The servlet lost the run's rows: the start and the command go first again.
        link_.rowMeant();
        link_.rowMeant();
        pending_.pushFront(RowTable::Messages,
                           rows_.messageRow("run", "command", plan_.commandLine, now()));
        pending_.pushFront(RowTable::Info, rows_.startRow(now()));
    }
    return true;
}

/// The servlet answered: an outage before this ends with a note of its length.
void RunMonitor::answered() {
    const SystemClock::time_point at = SystemClock::now();
    if (outage_) {
        outage_ = false;
        const auto gap = std::chrono::duration_cast<std::chrono::seconds>(at - lastAnswer_);
        note("gap", std::to_string(std::max<long long>(0, gap.count())));
        if (const std::size_t dropped = pending_.takeDropped()) {
            note("dropped", std::to_string(dropped));
        }
    }
    lastAnswer_ = at;
}

void RunMonitor::lostContact(const SendResult& result) {
    outage_ = true;
    reportFailure(result.reason);
}

void RunMonitor::reportFailure(const std::string& reason) {
    link_.reportOnce("publish",
                     "a row could not be published: " + reason + "; monitoring goes on");
}

RunEnding RunMonitor::beatUntilEnding() {
    const Clock::duration period = std::chrono::seconds(heartbeatSeconds_);
    long long beatNumber = 1;
    RunEnding ending;
    while (true) {
        const Clock::time_point due = plan_.started + beatNumber * period;
        const Clock::time_point wake =
            pending_.empty() ? due : std::min(due, Clock::now() + kRetryPeriod);
        if (waitNoting(wake, ending)) {
            return ending;
        }
        if (Clock::now() >= due) {
            beat();
            beatNumber = (Clock::now() - plan_.started) / period + 1;
        } else {
            flush();
        }
    }
}

/// Waits until `until` or the ending, a look period at a time, so that a stop of tolv-run is
/// measured to within one (Suspensions); true with the ending. Returns early, false, once a
/// suspension is noted, so that the note goes out at once.
bool RunMonitor::waitNoting(Clock::time_point until, RunEnding& ending) {
    while (true) {
        const ClockReading before = ClockReading::now();
        const Clock::time_point due = std::min(until, before.steady + kLookPeriod);
        if (link_.waitForEnding(due, ending)) {
            return true;
        }
        const ClockReading after = ClockReading::now();
        if (const long suspended = suspensions_.afterLook(before, due, after, link_.takeContinued())) {
            note("suspended", std::to_string(suspended));
            return false;
        }
        if (after.steady >= until) {
            return false;
        }
    }
}

void RunMonitor::beat() {
    const Clock::duration elapsed = Clock::now() - plan_.started;
    link_.rowMeant();
    message("run", "heartbeat",
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    flush();
    if (outage_) {
        return;
    }
    const SendResult alive = producers_.keepAlive();
    if (alive.ok()) {
        answered();
    } else if (alive.failure == SendFailure::UnknownProducer) {
        recoveries_ = 0;
        if (recover()) {
            flush();
        }
    } else if (alive.failure == SendFailure::Unreachable) {
        outage_ = true;
    }
}

void RunMonitor::queueEnding(const RunEnding& ending) {
    const CommandOutcome& outcome = ending.outcome;
    pending_.keep(RowTable::Info, rows_.endRow(seconds(ending.endTime), outcome.state(),
                                                std::to_string(outcome.code)));
    const auto keep = [&](const std::string& kind, const std::string& name,
                          const std::string& value) {
        pending_.keep(RowTable::Messages, rows_.messageRow(kind, name, value, now()));
    };
    if (outcome.usage.known) {
        const std::chrono::duration<double> wall = link_.endedAt() - plan_.started;
        keep("run", "maxrss", std::to_string(outcome.usage.maxRssKiB));
        keep("run", "cpuUser", decimalSeconds(outcome.usage.userSeconds));
        keep("run", "cpuSystem", decimalSeconds(outcome.usage.systemSeconds));
        keep("run", "wall", decimalSeconds(wall.count()));
    }
    for (const PublishedTail& tail : ending.tails) {
        for (const TailLine& line : tail.lines) {
            keep(tail.kind, std::to_string(line.number), line.text);
        }
    }
    flush();
}

void RunMonitor::withdraw() {
    const SendResult withdrawn = producers_.withdraw();
    if (!withdrawn.ok()) {
        link_.reportOnce("withdraw", "could not withdraw from the servlet: " + withdrawn.reason);
    }
}

extern "C" void tolvRunMonitor(MonitorLink& link) {
    // The library's parser reports go nowhere: tolv-run's standard error carries the command's
    // output and tolv-run's own one-line reports only.
    std::cerr.rdbuf(nullptr);
    std::clog.rdbuf(nullptr);
    link.onRequestDeadline(&vrk::info::ServletConnection::setDeadline);
    if (const std::optional<std::string> failure = configureRunLogging()) {
        link.reportOnce("logging", *failure);
    }
    {
        RunMonitor monitor(link);
        monitor.run();
    }
    log4cpp::Category::shutdown();
}
