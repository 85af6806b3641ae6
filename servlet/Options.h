// -*- C++ -*-
#ifndef TOLV_SERVLET_OPTIONS_
#define TOLV_SERVLET_OPTIONS_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// What tolv-servlet was asked to do, from its command line.
struct ServletOptions {
    std::string host = "127.0.0.1";
    std::vector<std::string> serverNames; // empty: the listen address and localhost
    int port = 0;
    std::string db = "tolv-servlet.db";
    std::string prefix = "/tolv";
    std::string tablesFile;          // empty: the built-in tables only
    std::string checksFile;          // empty: the default check only
    int checkInterval = 30;          // seconds between two evaluations of every check
    std::string publicUrl;           // empty: http(s)://host:port, the base of alerts' run pages
    std::size_t maxRequest = 1024 * 1024; // bytes of a request line
    std::string accessLog;           // empty: standard error
    int keepAliveMs = 0;             // 0: one request per connection
    std::string usersFile;           // empty: users off
    bool privateJobs = false;        // with users: a user sees the jobs of their own producers
    bool insecureListen = false;     // without users, serve a non-loopback address all the same
    std::string tlsCertificate;      // with tlsKey: serve HTTPS
    std::string tlsKey;
    std::size_t maxProducers = 100000;
    std::size_t maxProducersPerUser = 10000;
    std::size_t maxRowBytesPerUser = 1024 * 1024 * 1024;
    std::size_t maxMetricNames = 10000; // job names with metrics of their own
    double keepDays = 90;            // runs older than this may be removed (days); 0: keep all
    std::size_t keepRuns = 100;      // the newest runs of each job name kept whatever their age
    std::string hashPasswordFor;     // --hash-password NAME: print a users file line and exit
    bool help = false;
    bool version = false;
};

/// A command line the servlet cannot run with; the message says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads the command line: "--name value" or "--name=value" for options with a
/// value, "--name" for flags. Throws UsageError.
ServletOptions parseOptions(int argc, const char* const* argv);

/// The usage text: a synopsis and one line per option.
std::string usageText();

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_OPTIONS_
