// -*- C++ -*-
// Test support for the alerts: receivers on loopback the servlet delivers to. A webhook receiver
// of the tests' own (a thread with an HTTP server), an SMTP server (Debian's aiosmtpd) and
// Alertmanager (Debian's prometheus-alertmanager), each a child process stopped by its pid when
// the receiver goes out of scope, and killed with the test process if that dies first.
#ifndef TOLV_TESTS_SERVLET_ALERTRECEIVERS_H_
#define TOLV_TESTS_SERVLET_ALERTRECEIVERS_H_

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tolv::test {

// Polls `done` every 100 ms until it holds or `limit` passed; whether it held.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// A child process run from `argv`, its output to `logPath`; stopped by its pid (SIGTERM, then
// SIGKILL after 5 s) on destruction, and sent SIGKILL by the kernel when the test process dies.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool running() const;

private:
    pid_t pid_ = -1;
};

// One request the webhook receiver got.
struct WebhookCall {
    std::string body;
    std::string signature; // the X-Tolv-Signature header
    bool signatureValid = false;
    nlohmann::json document;
};

// An HTTP server on 127.0.0.1:`port` (0: a free one) that takes POSTs on /hook, checks their
// signature with `secret`, and answers 500 to the first `failFirst` of them, 204 after.
class WebhookReceiver {
public:
    WebhookReceiver(std::string secret, int failFirst, int port = 0);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    std::vector<WebhookCall> calls() const;
    // The calls answered 2xx.
    std::vector<WebhookCall> accepted() const;

private:
    const std::string secret_;
    int failFirst_;
    int port_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<WebhookCall> calls_;
    std::vector<bool> acceptedCalls_;
};

// An SMTP server (aiosmtpd) on a free loopback port writing each message it receives to a file
// of its own in `dir`.
class SmtpReceiver {
public:
    explicit SmtpReceiver(const std::string& dir);
    int port() const { return port_; }
    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
    // The messages received, as their texts.
    std::vector<std::string> messages() const;

private:
    std::string dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

// Alertmanager on a free loopback port, its storage and configuration in `dir`; an alert posted
// without endsAt ends `resolveTimeout` ("1m") after its post unless posted again ("": its default).
class AlertmanagerReceiver {
public:
    explicit AlertmanagerReceiver(const std::string& dir, const std::string& resolveTimeout = "");
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // GET /api/v2/alerts with `query` ("" or "active=false&..."): the alerts, or null.
    nlohmann::json alerts(const std::string& query = "") const;

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_ALERTRECEIVERS_H_
