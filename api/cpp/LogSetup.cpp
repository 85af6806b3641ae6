#include "info/LogSetup"

#include <log4cpp/SimpleConfigurator.hh>

#include <sys/stat.h>

namespace vrk {
namespace info {

namespace {

// The umask `mask` for as long as it lives, then the one before.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

} // namespace

void configureLogging(const std::string& file) {
    const ScopedUmask ownerOnly(077);
    log4cpp::SimpleConfigurator::configure(file);
}

} // namespace info
} // namespace vrk
