#include "RunMonitor.h"

#include "HostName.h"
#include "ReportText.h"

#include <info/LogSetup>
#include <info/ServletConnection>
#include <info/TolvException>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

using vrk::info::BaseProducer;
using vrk::info::CircularBufferProducer;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";
constexpr int kHeartbeatsKept = 100;
constexpr std::size_t kHostNameBytes = 255;

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string seconds(std::time_t time) { return std::to_string(static_cast<long long>(time)); }
std::string now() { return seconds(std::time(nullptr)); }

void configureLogging(MonitorLink& link) {
    std::string file;
    if (::access("./log4cpp.init", F_OK) == 0) {
        file = "./log4cpp.init";
    } else if (const char* named = setting("TOLV_LOG4CPP_INIT")) {
        file = named;
    }
    if (file.empty()) {
        return;
    }
    try {
        vrk::info::configureLogging(file);
    } catch (const log4cpp::ConfigureFailure& e) {
        log4cpp::Category::getRoot().removeAllAppenders();
        link.reportOnce("logging", "cannot configure logging from " + file + ": " +
                                       reportText(e.what()) + "; the API's records are dropped");
    }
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

std::string intervalText(long totalSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%04ld%02ld%02ld%02ld", totalSeconds / 86400,
                  totalSeconds / 3600 % 24, totalSeconds / 60 % 60, totalSeconds % 60);
    return text;
}

RunMonitor::RunMonitor(MonitorLink& link)
    : link_(link), plan_(link.plan()),
      rows_(RunIdentity{setting("QUIB_DATABASE_HOST") ? setting("QUIB_DATABASE_HOST")
                                                       : TOLV_DEFAULT_DATABASE_HOST,
                        plan_.name, plan_.jobId, runHostName(), plan_.execPath, loginName(),
                        seconds(plan_.startTime)}) {}

RunMonitor::~RunMonitor() = default;

void RunMonitor::run() {
    if (!registerProducers()) {
        return;
    }
    publish(*info_, rows_.startRow(now()));
    message("run", "command", plan_.commandLine);
    publishEnding(beatUntilEnding());
    withdraw(info_);
    withdraw(messages_);
}

bool RunMonitor::registerProducers() {
    const std::string interval = intervalText(3L * plan_.heartbeatSeconds);
    try {
        info_ = std::make_unique<CircularBufferProducer>(kInfoTable, rows_.predicate(), 0);
        info_->setTerminationInterval(interval);
        messages_ = std::make_unique<CircularBufferProducer>(kMessageTable, rows_.predicate(), 0);
        messages_->setTerminationInterval(interval);
        messages_->setRemoteBufferSize(2 * plan_.tailLines + 1 + kHeartbeatsKept);
        return true;
    } catch (const vrk::info::TolvException& e) {
        link_.reportOnce("unavailable", "monitoring unavailable: " + reportText(e.what()) +
                                            "; the command runs unmonitored");
    }
    withdraw(info_);
    return false;
}

void RunMonitor::publish(BaseProducer& producer, const std::string& row) {
    watch_.clear();
    producer.insert(row);
    if (!watch_.failed()) {
        link_.rowPublished();
        return;
    }
    link_.reportOnce("publish",
                     "a row could not be published: " + watch_.reason() + "; monitoring goes on");
}

void RunMonitor::message(const std::string& kind, const std::string& name,
                         const std::string& value) {
    publish(*messages_, rows_.messageRow(kind, name, value, now()));
}

RunEnding RunMonitor::beatUntilEnding() {
    const Clock::duration period = std::chrono::seconds(plan_.heartbeatSeconds);
    long long beat = 1;
    RunEnding ending;
    while (!link_.waitForEnding(plan_.started + beat * period, ending)) {
        const Clock::duration elapsed = Clock::now() - plan_.started;
        link_.rowMeant();
        message("run", "heartbeat",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
        info_->getStatus();
        beat = (Clock::now() - plan_.started) / period + 1;
    }
    return ending;
}

void RunMonitor::publishEnding(const RunEnding& ending) {
    for (const auto& [kind, tail] : {std::make_pair("stdout", &ending.stdoutTail),
                                     std::make_pair("stderr", &ending.stderrTail)}) {
        for (const TailLine& line : *tail) {
            message(kind, std::to_string(line.number), line.text);
        }
    }
    publish(*info_, rows_.endRow(seconds(ending.endTime), ending.outcome.state(),
                                 std::to_string(ending.outcome.code)));
}

void RunMonitor::withdraw(std::unique_ptr<CircularBufferProducer>& producer) {
    if (!producer) {
        return;
    }
    watch_.clear();
    producer.reset();
    if (watch_.failed()) {
        link_.reportOnce("withdraw", "could not withdraw from the servlet: " + watch_.reason());
    }
}

extern "C" void tolvRunMonitor(MonitorLink& link) {
    // The library's parser reports go nowhere: tolv-run's standard error carries the command's
    // output and tolv-run's own one-line reports only.
    std::cerr.rdbuf(nullptr);
    std::clog.rdbuf(nullptr);
    link.onRequestDeadline(&vrk::info::ServletConnection::setDeadline);
    configureLogging(link);
    {
        RunMonitor monitor(link);
        monitor.run();
    }
    log4cpp::Category::shutdown();
}
