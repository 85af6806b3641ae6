#ifndef TOLV_CLIENT_FAILUREWATCH_H_
#define TOLV_CLIENT_FAILUREWATCH_H_

#include <log4cpp/AppenderSkeleton.hh>

#include <string>
#include <vector>

/// Tells whether a producer call failed. The producers catch their failures and log them at INFO
/// with a fixed prefix ("Insert (transmit) error: ", "ConnectException: ", ...) instead of passing
/// them on; this appender, attached to the producers' categories, notices those records. It makes
/// sure the categories let INFO records through: when the logging configuration sets them higher,
/// they are set to INFO and stop passing records up to their parents, whose appenders would
/// not have seen those records anyway (the producers log nothing above INFO).
///
/// Used on one thread, the one that calls the producers.
class FailureWatch : public log4cpp::AppenderSkeleton {
public:
    FailureWatch();
    ~FailureWatch() override;

    /// Forgets what was seen; call before each producer call.
    void clear();
    bool failed() const { return failed_; }
    /// The failure's text without its prefix, as one line of a report.
    const std::string& reason() const { return reason_; }
    /// The failure's text without its prefix as logged (its first 64 KiB).
    const std::string& text() const { return text_; }

    void close() override {}
    bool reopen() override { return true; }
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    std::vector<std::string> categories_;
    bool failed_ = false;
    std::string reason_;
    std::string text_;
};

#endif // TOLV_CLIENT_FAILUREWATCH_H_
