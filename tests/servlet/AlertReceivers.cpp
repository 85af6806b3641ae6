// The alerts' receivers for tests.
#include "AlertReceivers.h"
#include "Loopback.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

namespace tolv::test {

namespace {

std::string hmacHex(const std::string& key, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Writes each message to DIR/<n>.eml; ends by itself after an hour at most.
const char* const smtpScript = R"(
import asyncio, os, sys, signal
from aiosmtpd.controller import Controller
directory, port = sys.argv[1], int(sys.argv[2])
class Keep:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Keep.count += 1
        path = os.path.join(directory, '%04d' % Keep.count)
        with open(path + '.tmp', 'wb') as out:
            out.write(('X-Rcpt: ' + ','.join(envelope.rcpt_tos) + '\r\n').encode())
            out.write(envelope.original_content)
        os.rename(path + '.tmp', path + '.eml')
        return '250 OK'
controller = Controller(Keep(), hostname='127.0.0.1', port=port)
controller.start()

signal.signal(signal.SIGTERM, lambda *a: (controller.stop(), os._exit(0)))
import time
time.sleep(3600)
controller.stop()
)";


} // namespace


bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

bool ChildProcess::running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

WebhookReceiver::WebhookReceiver(std::string secret, int failFirst, int port)
    : secret_(std::move(secret)), failFirst_(failFirst),
      server_(std::make_unique<httplib::Server>()) {
    server_->Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
        WebhookCall call;
        call.body = request.body;
        call.signature = request.get_header_value("X-Tolv-Signature");
        call.signatureValid = call.signature == "sha256=" + hmacHex(secret_, request.body);
        call.document = nlohmann::json::parse(request.body, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        const bool accept = static_cast<int>(calls_.size()) >= failFirst_;
        calls_.push_back(std::move(call));
        acceptedCalls_.push_back(accept);
        response.status = accept ? 204 : 500;
    });
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
    if (port != 0)
        server_->bind_to_port("127.0.0.1", port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntil([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

WebhookReceiver::~WebhookReceiver() {
    server_->stop();
    thread_.join();
}

std::vector<WebhookCall> WebhookReceiver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<WebhookCall> WebhookReceiver::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WebhookCall> out;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (acceptedCalls_[i])
            out.push_back(calls_[i]);
    }
    return out;
}

SmtpReceiver::SmtpReceiver(const std::string& dir) : dir_(dir + "/mail"), port_(tolv::test::freeLoopbackPort()) {
    mkdir(dir_.c_str(), 0700);
    const std::string script = dir + "/smtp.py";
    std::ofstream(script) << smtpScript;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, dir_, std::to_string(port_)},
        dir + "/smtp.log");
    waitUntil(
        [this] {
            const int fd = tolv::test::connectToLoopback(port_);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        std::chrono::seconds(10));
}

std::vector<std::string> SmtpReceiver::messages() const {
    std::vector<std::string> names;
    if (DIR* directory = opendir(dir_.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0)
                names.push_back(name);
        }
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& name : names) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

AlertmanagerReceiver::AlertmanagerReceiver(const std::string& dir, const std::string& resolveTimeout)
    : port_(tolv::test::freeLoopbackPort()) {
    const std::string config = dir + "/alertmanager.yml";
    std::ofstream(config) << (resolveTimeout.empty() ? "" : "global:\n  resolve_timeout: " + resolveTimeout + "\n")
                          << "route:\n  receiver: none\n  group_wait: 1s\nreceivers:\n"
                             "  - name: none\n";
    const std::string storage = dir + "/alertmanager-data";
    mkdir(storage.c_str(), 0700);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/prometheus-alertmanager",
                                 "--config.file=" + config, "--storage.path=" + storage,
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--cluster.listen-address="},
        dir + "/alertmanager.log");
    waitUntil([this] { return alerts().is_array(); }, std::chrono::seconds(20));
}

nlohmann::json AlertmanagerReceiver::alerts(const std::string& query) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    const auto result = client.Get(("/api/v2/alerts" + (query.empty() ? "" : "?" + query)).c_str());
    if (!result || result->status != 200)
        return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

} // namespace tolv::test
