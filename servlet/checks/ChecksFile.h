// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_CHECKSFILE_
#define TOLV_SERVLET_CHECKS_CHECKSFILE_

#include "checks/Schedule.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrk {
namespace servlet {

/// Where alerts of a check go. The secret is kept for the delivery only:
/// nothing the servlet logs, shows or answers holds it (channels are shown
/// by name).
struct Channel {
    enum class Kind { webhook, smtp, alertmanager };
    std::string name;
    Kind kind = Kind::webhook;
    std::string url;
    std::string secret;          // webhook only; empty when none
    std::string from;            // smtp only
    std::vector<std::string> to; // smtp only
    std::size_t line = 0;
};

/// What is expected of the jobs of some names: a name is a job's
/// (databaseHost, databaseName).
struct Check {
    std::string name = "*";          // a glob on databaseName (*, ?, [...])
    std::optional<std::string> host; // a glob on databaseHost; none: every host
    Schedule schedule;
    Seconds grace{300};
    std::optional<Seconds> maxRuntime;
    int failuresBeforeAlert = 1;
    std::vector<std::string> channels; // channel names
    std::size_t line = 0;              // 0 for the built-in default check

    bool applies(const std::string& databaseHost, const std::string& databaseName) const;
    /// Whether the name (and the host, when given) hold no glob characters
    /// (*, ?, [, and the backslash that escapes one), so that the check names
    /// one job name that is expected even before its first run.
    bool literal() const;
};

/// A checks file that cannot be used; the message is "FILE:LINE: reason".
class ChecksFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The checks and channels of a checks file (TOML):
///
///   [[channel]]  name, and one of: webhook = URL (optional secret);
///                smtp = URL with from and to = [addresses]; alertmanager = URL
///   [[check]]    name (glob), host (glob, optional), schedule (cron) or every
///                (duration), timezone (IANA, default UTC), grace (default 5m),
///                max_runtime, failures_before_alert (default 1), channels
///
/// A name's check is the first [[check]] in file order that applies to it,
/// else the default check: name "*", no schedule, no runtime bound, no
/// channels. A last [[check]] with name = "*" thus replaces the default.
/// Every error (syntax, an unknown key, a wrong type, an unknown channel, a
/// bad cron expression, time zone or duration) is thrown as ChecksFileError
/// naming the file, the line and what is wrong; no message holds a secret.
class CheckSet {
public:
    /// The default check alone.
    CheckSet();
    static CheckSet fromFile(const std::string& path);
    /// `text` as a checks file named `source` in messages.
    static CheckSet fromText(const std::string& text, const std::string& source);

    /// The check that applies to the job name: found through an index of the
    /// checks' literal names, so that a file of many checks that each name a
    /// job costs a lookup and not a scan of them all.
    const Check& checkFor(const std::string& databaseHost, const std::string& databaseName) const;
    /// The file's checks, in file order.
    const std::vector<Check>& checks() const { return checks_; }
    const std::vector<Channel>& channels() const { return channels_; }
    const Check& defaultCheck() const { return default_; }
    /// The file read, or "" for the default check alone.
    const std::string& source() const { return source_; }

private:
    void index();

    std::vector<Check> checks_;
    // The places in checks_ of the checks whose name holds no pattern character, by name, and of
    // the others, each in file order.
    std::unordered_map<std::string, std::vector<std::size_t>> byLiteralName_;
    std::vector<std::size_t> patterned_;
    std::vector<Channel> channels_;
    Check default_;
    std::string source_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_CHECKSFILE_
