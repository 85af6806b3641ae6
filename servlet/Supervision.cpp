// Notifications to systemd through libsystemd's sd_notify, which does nothing when the servlet
// was not started by a service manager that asked for them.
#include "Supervision.h"

#include <systemd/sd-daemon.h>

namespace vrk {
namespace servlet {

Supervision::Supervision() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        period_ = std::chrono::milliseconds(usec / 2000);
}

void Supervision::ready(const std::string& status) const {
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void Supervision::reloading() const {
    sd_notify(0, "RELOADING=1");
}

void Supervision::reloaded(const std::string& status) const {
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

void Supervision::stopping() const {
    sd_notify(0, "STOPPING=1");
}

void Supervision::alive() const {
    sd_notify(0, "WATCHDOG=1");
}

} // namespace servlet
} // namespace vrk
