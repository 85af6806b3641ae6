// The HTTP server in-process: the bound on the bytes of answers in flight.
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vrk::servlet;
using namespace std::chrono_literals;

// A socket with a small receive buffer that has sent a GET to 127.0.0.1:port.
int requestFrom(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// The head of the answer on `fd`, read within 5 s.
std::string headOf(int fd) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bytes.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            break;
        bytes += c;
    }
    return bytes;
}

TEST(HttpServerAnswerBudget, AnswersBeyondTheBytesInFlightGet503WithRetryAfter) {
    HttpServer::Settings settings;
    settings.workers = 8;
    settings.writeTimeoutMs = 5000;
    settings.maxAnswerBytesInFlight = 64u << 20;
    const std::string big(32u << 20, 'x');
    HttpServer server(
        settings,
        [&big](const HttpRequest&) {
            HttpResponse response;
            response.body = big;
            return response;
        },
        [](int status, const std::string& reason, const HttpRequest&) {
            HttpResponse response;
            response.status = status;
            response.body = reason;
            return response;
        });
    // Two stalled readers hold 64 MiB of answers; a third answer does not fit.
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(requestFrom(server.port()));
        ASSERT_GE(stalled.back(), 0);
        EXPECT_EQ(headOf(stalled.back()).rfind("HTTP/1.1 200", 0), 0u);
    }
    const int third = requestFrom(server.port());
    const std::string refused = headOf(third);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
    close(third);
    // Once they leave, answers fit again.
    for (const int fd : stalled)
        close(fd);
    std::this_thread::sleep_for(300ms);
    const int again = requestFrom(server.port());
    EXPECT_EQ(headOf(again).rfind("HTTP/1.1 200", 0), 0u);
    close(again);
}

} // namespace
