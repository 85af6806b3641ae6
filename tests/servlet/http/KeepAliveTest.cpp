// The HTTP server in-process: connections kept open for further requests, within their idle
// time and their cap, and closed after one answer without keep-alive.
#include "http/HttpServer.h"
#include "Loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vrk::servlet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server answering "ok" to every request, counting them.
class CountingServer {
public:
    // The first handler counts a request before building its answer, so a client that has read an
    // answer already finds it in answered(). It captures `this`, so the object must stay where it
    // was built for as long as the server runs.
    explicit CountingServer(HttpServer::Settings settings)
        : server_(settings,
                  [this](const HttpRequest&) {
                      ++answered_;
                      HttpResponse response;
                      response.body = "ok";
                      return response;
                  },
                  [](int status, const std::string& reason, const HttpRequest&) {
                      // Answers to requests the server refuses itself are built here and are not
                      // counted. The reason becomes the body, so a failed expectation that prints
                      // the answer shows why.
                      HttpResponse response;
                      response.status = status;
                      response.body = reason;
                      return response;
                  }) {}
    int port() const { return server_.port(); }
    int answered() const { return answered_; }

private:
    // Declared before server_ because members are built in order and destroyed in reverse: the
    // counter exists before a handler can run and outlives the server. It is atomic because
    // handlers run on the server's threads while the test reads it.
    std::atomic<int> answered_{0};
    HttpServer server_;
};

HttpServer::Settings keepingFor(int keepAliveMs, int maxKept = 32, int workers = 16) {
    HttpServer::Settings settings;
    settings.workers = workers;
    settings.keepAliveMs = keepAliveMs;
    settings.maxKeptConnections = maxKept;
    return settings;
}


// `headers` goes in unchanged before the blank line, so each header passed must bring its own
// "\r\n". Without any, the request is plain HTTP/1.1, which leaves the connection open unless a
// side says otherwise.
void sendRequest(int fd, const std::string& headers = "") {
    const std::string request = "GET /tolv/getStatus?producerId=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
}

// One answer read from `fd` within 3 s: its head and body (by its Content-Length), or "" when
// the connection closed or nothing came.
std::string answerOn(int fd) {
    std::string bytes;
    const auto deadline = Clock::now() + 3s;
    std::size_t end = std::string::npos;
    while (Clock::now() < deadline) {
        end = bytes.find("\r\n\r\n");
        if (end != std::string::npos) {
            // 16 is the length of "Content-Length: ", so strtoul starts at the first digit.
            // Without that header the length counts as 0 and the answer ends at the blank line.
            const std::size_t at = bytes.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(bytes.c_str() + at + 16, nullptr, 10);
            // With the blank line found at 80 and a body of "ok", the answer is whole at 80 + 4 +
            // 2 = 86 bytes. Bytes past that are dropped on return, so a test must read one answer
            // before it sends the next request.
            if (bytes.size() >= end + 4 + length)
                return bytes.substr(0, end + 4 + length);
        }
        pollfd p{fd, POLLIN, 0};
        // The short poll lets the loop look at the deadline again when the server sends nothing.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A close before the whole answer has come gives "" even if part of it was read, so a cut
        // answer fails the checks on its status line.
        if (n <= 0)
            return "";
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
}

// True when the peer closes `fd` within `wait` without sending anything more.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char c;
        // Either an end of stream or an error such as a reset counts as closed. A byte that
        // arrives gives false at once, so the answer must have been read in full before this is
        // called.
        return recv(fd, &c, 1, 0) <= 0;
    }
    return false;
}

// The line breaks on both sides make this match a whole header line. For the "" of a failed read
// both this and closing() are false, so neither can pass by accident.
bool keptOpen(const std::string& answer) { return answer.find("\r\nConnection: keep-alive\r\n") != std::string::npos; }
bool closing(const std::string& answer) { return answer.find("\r\nConnection: close\r\n") != std::string::npos; }

TEST(HttpKeepAlive, WithoutItEveryAnswerClosesItsConnection) {
    // Default settings, with no idle time given. The request does not ask for a close, so the
    // close comes from the server.
    CountingServer server{HttpServer::Settings()};
    const int fd = tolv::test::connectToLoopback(server.port());
    sendRequest(fd);
    const std::string answer = answerOn(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(closing(answer)) << answer;
    EXPECT_TRUE(closedWithin(fd, 1000ms));
    close(fd);
}

TEST(HttpKeepAlive, OneConnectionCarriesManyRequests) {
    CountingServer server{keepingFor(1000)};
    const int fd = tolv::test::connectToLoopback(server.port());
    // Each request goes out on the same socket after the previous answer was read whole. Had the
    // server closed in between, answerOn() would return "" and the status check would fail.
    for (int i = 0; i < 5; ++i) {
        sendRequest(fd);
        const std::string answer = answerOn(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
        EXPECT_TRUE(keptOpen(answer)) << answer;
    }
    EXPECT_EQ(server.answered(), 5);
    close(fd);
}

TEST(HttpKeepAlive, AKeptConnectionIsClosedAfterItsIdleTime) {
    CountingServer server{keepingFor(300)};
    const int fd = tolv::test::connectToLoopback(server.port());
    sendRequest(fd);
    ASSERT_TRUE(keptOpen(answerOn(fd)));
    const auto answered = Clock::now();
    // Half of the 300 ms idle time: long enough to catch a close right after the answer, short
    // enough not to meet the real one.
    EXPECT_FALSE(closedWithin(fd, 150ms)) << "closed before its idle time";
    EXPECT_TRUE(closedWithin(fd, 2000ms));
    EXPECT_LT(Clock::now() - answered, 1500ms);
    close(fd);
}

TEST(HttpKeepAlive, AClientAskingForACloseOrSpeakingHttp10IsClosed) {
    // The idle time of 2000 ms is twice the 1000 ms allowed for the close below, so running out of
    // idle time cannot pass for a close on request.
    CountingServer server{keepingFor(2000)};
    for (const std::string& request : {std::string("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                       std::string("GET /a HTTP/1.0\r\n\r\n")}) {
        SCOPED_TRACE(request);
        const int fd = tolv::test::connectToLoopback(server.port());
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string answer = answerOn(fd);
        EXPECT_TRUE(closing(answer)) << answer;
        EXPECT_TRUE(closedWithin(fd, 1000ms));
        close(fd);
    }
}

// 40 clients each send one request and go idle: 4 (the cap) are kept, the others are told and
// closed at once; with the kept ones idle, new clients are answered at once all along.
TEST(HttpKeepAlive, IdleKeptConnectionsNeverTakeMoreThanTheirCapOfWorkers) {
    // Of 8 workers at most 4 may wait on kept connections, which leaves the others for new
    // clients. The 3000 ms must outlast the loop below: a kept connection that expired during it
    // would free a place, and a fifth client would be kept.
    CountingServer server{keepingFor(3000, 4, 8)};
    std::vector<int> idle;
    int kept = 0;
    int told = 0;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(tolv::test::connectToLoopback(server.port()));
        ASSERT_GE(idle.back(), 0);
        sendRequest(idle.back());
        const std::string answer = answerOn(idle.back());
        kept += keptOpen(answer);
        // closedWithin() runs only for answers that announce a close, so the kept connections cost
        // no wait here. With a cap of 4, the other 36 of the 40 must both say so and close.
        told += closing(answer) && closedWithin(idle.back(), 500ms);
    }
    EXPECT_EQ(kept, 4);
    EXPECT_EQ(told, 36);
    for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        const int fd = tolv::test::connectToLoopback(server.port());
        // Asking for a close keeps these clients from taking a kept place themselves.
        sendRequest(fd, "Connection: close\r\n");
        EXPECT_EQ(answerOn(fd).rfind("HTTP/1.1 200", 0), 0u) << i;
        EXPECT_LT(Clock::now() - started, 500ms) << i;
        close(fd);
    }
    for (const int fd : idle)
        close(fd);
}

} // namespace
