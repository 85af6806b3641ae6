// -*- C++ -*-
#ifndef TOLV_SERVLET_SUPERVISION_
#define TOLV_SERVLET_SUPERVISION_

#include <chrono>
#include <optional>
#include <string>

namespace vrk {
namespace servlet {

/// What the servlet tells the service manager that started it (systemd's
/// notification socket, $NOTIFY_SOCKET); nothing at all when none did.
class Supervision {
public:
    /// Reads whether a watchdog is asked for ($WATCHDOG_USEC for this process).
    Supervision();

    /// The servlet serves: its store is open and its port bound.
    void ready(const std::string& status) const;
    /// A reload (SIGHUP) begins, and ends.
    void reloading() const;
    void reloaded(const std::string& status) const;
    void stopping() const;
    /// Proof of life, due every `watchdogPeriod()`.
    void alive() const;

    /// Half the watchdog's timeout, when there is one.
    std::optional<std::chrono::milliseconds> watchdogPeriod() const { return period_; }

private:
    std::optional<std::chrono::milliseconds> period_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SUPERVISION_
