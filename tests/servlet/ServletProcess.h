// -*- C++ -*-
// Test support for the servlet tests: a real tolv-servlet process, a reader of
// its reply documents, HTTP calls, and a read-only look into its database.
#ifndef TOLV_TESTS_SERVLET_SERVLETPROCESS_H_
#define TOLV_TESTS_SERVLET_SERVLETPROCESS_H_

#include "JobProcess.h" // WorkDir, runJob
#include "TestDatabase.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolv::test {

// A fresh directory under /tmp, removed with everything in it afterwards.
using TempDir = WorkDir;

// tolv-servlet started with --listen 127.0.0.1:0 and `arguments`, its
// standard error going to `stderrPath` when one is given; the constructor
// waits (at most 10 s) for the URL line and fails the test without it. The
// destructor stops the process (SIGTERM, then SIGKILL). With `addressSpaceBytes`
// the process may use no more address space than that (RLIMIT_AS).
class ServletProcess {
public:
    explicit ServletProcess(const std::vector<std::string>& arguments,
                            const std::string& stderrPath = "", long long addressSpaceBytes = 0);
    ~ServletProcess();
    ServletProcess(const ServletProcess&) = delete;
    ServletProcess& operator=(const ServletProcess&) = delete;

    const std::string& url() const { return url_; } // http[s]://127.0.0.1:PORT/PREFIX
    int port() const { return port_; }
    const std::string& prefix() const { return prefix_; } // "/tolv"
    bool started() const { return pid_ > 0 && port_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends `signal` and waits (at most 10 s) for the exit; returns the exit
    // status, or 128 + signal when a signal ended it, or -1 when it did not end.
    int stop(int signal);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string url_;
    std::string prefix_;
};

// A reply document as the tests read it.
struct ParsedReply {
    bool isException = false;
    // exception: one entry per level, outermost first
    std::vector<std::string> types;
    std::vector<std::string> messages;
    std::vector<bool> recoverable;
    // result set
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    std::string first() const; // first column of the first row, or "" when none
    std::string allMessages() const;
};
ParsedReply parseReply(const std::string& document);

// One GET of <url>/<operation> with the parameters in the given order.
struct HttpReply {
    int status = 0; // 0: no answer at all
    std::string body;
    ParsedReply parsed() const { return parseReply(body); }
};
using Params = std::vector<std::pair<std::string, std::string>>;
// `text` percent-encoded for a query string (all but letters, digits and -._~).
std::string percentEncoded(const std::string& text);
HttpReply call(const ServletProcess& servlet, const std::string& operation, const Params& params);

// The whole file at `path`, bytes as they are ("" when it cannot be read).
std::string fileText(const std::string& path);

// A field of the process's /proc status in KiB: "VmRSS:" resident now, "VmHWM:" its peak,
// "VmPeak:" its address space at most; -1 when there is none.
long memoryKiB(pid_t pid, const std::string& field = "VmRSS:");

// Sends raw bytes to 127.0.0.1:port (from the loopback address `from` when
// given) and returns what came back before the server closed (or `wait` passed).
std::string rawExchange(int port, const std::string& bytes, std::chrono::seconds wait,
                        const std::string& from = "");

// Registers a producer for `table` with `predicate` (and `tableDesc` when
// given) and returns its id; fails the test and returns 0 when refused.
long long registerProducer(const ServletProcess& servlet, const std::string& table,
                           const std::string& predicate, const std::string& tableDesc = "",
                           long long terminationInterval = 1200000);

// A users file line for `name` with `password`, made by the servlet itself (--hash-password).
std::string usersLine(const std::string& name, const std::string& password, const WorkDir& dir);

// The client's rows and predicate for a job.
std::string jobPredicate(const std::string& jobId);
std::string messageRow(const std::string& jobId, const std::string& name, const std::string& value);

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_SERVLETPROCESS_H_
