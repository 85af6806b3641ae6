// tolv-servlet's HTTP side under requests a producer would not send: sizes
// around the request bound, other methods, ranges, header floods, slow and
// idle clients.
#include "ServletProcess.h"
#include "Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int statusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}


// What arrived on a socket within a wait, and whether the peer closed it.
struct Answer {
    std::string bytes;
    bool closed = false;
};

Answer readAnswer(int fd, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    Answer answer;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answer.closed = true;
            break;
        }
        answer.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

class ServletHttpLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(servlet->started());
        id = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
        ASSERT_GT(id, 0);
    }
    bool active() {
        return !call(*servlet, "getStatus", {{"producerId", std::to_string(id)}}).parsed().isException;
    }

    WorkDir dir;
    std::string db = dir.path() + "/servlet.db";
    std::unique_ptr<ServletProcess> servlet =
        std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
    long long id = 0;
};

// An insert request line of exactly `length` bytes: rows of 1000 bytes, then
// one named `last` padded to fill the line. Returns the line and the rows.
std::pair<std::string, int> insertLineOf(std::size_t length, long long id, const std::string& last) {
    const auto encoded = [](const std::string& row) {
        std::string out;
        for (unsigned char c : row) {
            if (std::isalnum(c)) {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    const std::string head = "GET /tolv/insert?producerId=" + std::to_string(id);
    const std::string tail = " HTTP/1.1";
    const std::string lastStart = "&insert=" + encoded(messageRow("7", last, ""));
    // The padding goes between the last row's quotes; its closing part follows it.
    const std::string closing = encoded("','1700000000');");
    const std::string lastOpen = lastStart.substr(0, lastStart.size() - closing.size() - 3);
    const std::string filler = "&insert=" + encoded(messageRow("7", "f", std::string(1000, 'x')));
    std::string line = head;
    int rows = 1;
    while (line.size() + filler.size() + lastOpen.size() + closing.size() + tail.size() + 16 <
           length) {
        line += filler;
        ++rows;
    }
    const std::size_t fixed = line.size() + lastOpen.size() + 3 + closing.size() + tail.size();
    line += lastOpen + encoded("'") + std::string(length - fixed, 'p') + closing + tail;
    return {line, rows};
}

TEST_F(ServletHttpLimits, RequestLinesUpToTheBoundAreStoredWholeAndLongerOnesGet414) {
    struct Case {
        const char* name;
        std::size_t length;
        int status;
    };
    const std::vector<Case> cases = {
        {"8 KiB - 1", 8 * 1024 - 1, 200},     {"8 KiB + 1", 8 * 1024 + 1, 200},
        {"64 KiB", 64 * 1024, 200},           {"1 MiB", 1024 * 1024, 200},
        {"1 MiB + 1", 1024 * 1024 + 1, 414},  {"1 MiB + 64 KiB", 1088 * 1024, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string last = "last" + std::to_string(c.length);
        const auto [line, rows] = insertLineOf(c.length, id, last);
        ASSERT_EQ(line.size(), c.length);
        const std::string answer = rawExchange(servlet->port(), line + "\r\nHost: 127.0.0.1\r\n\r\n", 10s);
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
        const ParsedReply reply = parseReply(bodyOf(answer));
        const auto stored = queryDatabase(
            db, "SELECT length(value) FROM quibJobExOutMessage WHERE name = '" + last + "'");
        if (c.status == 200) {
            EXPECT_EQ(reply.first(), std::to_string(rows));
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_GT(std::atol(stored[0][0]->c_str()), 0); // the padding reached the store
        } else {
            ASSERT_TRUE(reply.isException) << answer.substr(0, 300);
            EXPECT_NE(reply.messages[0].find(c.status == 414 ? "request line is longer than 1048576"
                                                             : "longer than 1064960"),
                      std::string::npos)
                << reply.allMessages();
            EXPECT_TRUE(stored.empty());
        }
    }
    EXPECT_TRUE(active());
}

TEST(ServletRequestBound, MaxRequestSetsTheBound) {
    WorkDir dir;
    ServletProcess servlet({"--db", dir.path() + "/s.db", "--max-request", "8192"});
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    for (const auto& [length, status] : {std::pair{8192, 200}, std::pair{8193, 414}}) {
        SCOPED_TRACE(length);
        const std::string answer = rawExchange(
            servlet.port(),
            insertLineOf(length, id, "b" + std::to_string(length)).first + "\r\nHost: 127.0.0.1\r\n\r\n",
            10s);
        EXPECT_EQ(statusOf(answer), status);
    }
}

TEST_F(ServletHttpLimits, OnlyGetRunsAnOperationAndNoBodyIsRead) {
    const std::string target = "/tolv/destroy?producerId=" + std::to_string(id);
    struct Case {
        std::string method;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"HEAD", "", 405},
        {"POST", "Content-Length: 300000000", 405},
        {"POST", "Transfer-Encoding: chunked", 405},
        {"PUT", "Content-Length: 10", 405},
        {"DELETE", "", 405},
        {"OPTIONS", "", 405},
        {"PATCH", "Content-Length: 5", 405},
        {"TRACE", "", 400}, // refused by the HTTP library before the servlet sees it
        {"GET", "Content-Length: 5", 400},
        {"GET", "Transfer-Encoding: chunked", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with " + c.headers);
        const int fd = tolv::test::connectToLoopback(servlet->port());
        ASSERT_GE(fd, 0);
        const std::string head = c.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 (c.headers.empty() ? "" : c.headers + "\r\n") + "\r\n";
        ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // The answer comes, and the connection ends, without any of the announced body sent.
        const auto started = Clock::now();
        const Answer answer = readAnswer(fd, 3000ms);
        close(fd);
        EXPECT_TRUE(answer.closed);
        EXPECT_LT(Clock::now() - started, 2s);
        EXPECT_EQ(statusOf(answer.bytes), c.status) << answer.bytes;
        if (c.status == 405) {
            EXPECT_NE(answer.bytes.find("\r\nAllow: GET\r\n"), std::string::npos) << answer.bytes;
        }
        if (c.method == "HEAD") {
            EXPECT_EQ(bodyOf(answer.bytes), "");
        } else {
            EXPECT_TRUE(parseReply(bodyOf(answer.bytes)).isException) << answer.bytes;
        }
    }
    EXPECT_TRUE(active()) << "a request other than a plain GET withdrew the producer";
}

TEST_F(ServletHttpLimits, AChunkedUploadIsNotReadIntoMemory) {
    const long before = memoryKiB(servlet->pid());
    const int fd = tolv::test::connectToLoopback(servlet->port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /tolv/insert HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    std::size_t sent = 0;
    const auto deadline = Clock::now() + 3s;
    pollfd p{fd, POLLOUT, 0};
    while (sent < 300u * 1024 * 1024 && Clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        if (!(p.revents & POLLOUT))
            continue;
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            break; // the servlet closed the connection
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
    EXPECT_LT(memoryKiB(servlet->pid()) - before, 64 * 1024) << sent << " bytes sent";
    EXPECT_TRUE(active());
}

TEST_F(ServletHttpLimits, ARangeHeaderIsIgnored) {
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 2000; ++i)
        ranges += ",0-";
    const std::string target = "/tolv/execute?producerId=" + std::to_string(id) +
                               "&select=SELECT%20name%20FROM%20quibJobExOutMessage";
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string whole = rawExchange(servlet->port(), head + "\r\n", 5s);
    const std::string ranged =
        rawExchange(servlet->port(), head + "Range: " + ranges + "\r\n\r\n", 5s);
    EXPECT_EQ(statusOf(ranged), 200) << ranged.substr(0, 200);
    EXPECT_EQ(bodyOf(ranged), bodyOf(whole));
    EXPECT_EQ(ranged.find("Content-Range"), std::string::npos);
    EXPECT_TRUE(active());
}

// Header floods: 16 KiB of headers in all after the request line, whatever the bound on the line.
std::vector<std::pair<const char*, std::string>> headerFloods() {
    std::string manyHeaders = "GET /tolv/getStatus HTTP/1.1\r\n";
    for (int i = 0; manyHeaders.size() < 4u * 1024 * 1024; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    std::string justOver = "GET /tolv/getStatus HTTP/1.1\r\n";
    for (int i = 0; justOver.size() < 30 + 16 * 1024 + 200; ++i)
        justOver += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    return {
        {"one endless header", "GET /tolv/getStatus HTTP/1.1\r\nX: " + std::string(8u << 20, 'v')},
        {"many headers", manyHeaders},
        {"just over 16 KiB of headers, complete", justOver + "\r\n"},
    };
}

TEST_F(ServletHttpLimits, HeaderFloodsAreCutOffInSizeAndTime) {
    const long before = memoryKiB(servlet->pid());
    for (const auto& [name, head] : headerFloods()) {
        SCOPED_TRACE(name);
        const auto started = Clock::now();
        const std::string answer = rawExchange(servlet->port(), head, 10s);
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 200);
        EXPECT_NE(parseReply(bodyOf(answer)).allMessages().find("headers are longer than 16384"),
                  std::string::npos);
    }
    EXPECT_LT(memoryKiB(servlet->pid()) - before, 64 * 1024);
    EXPECT_TRUE(active());
}

// With the longest request line allowed, 40 floods at once still take no head buffer's worth each
// (that would be 40 x 32 MiB and more); about 3 MiB each, twice that under AddressSanitizer, whose
// quarantine keeps what was freed. They come from four addresses, within the cap on the heads one
// address may have pending.
TEST(ServletHeaderBound, HeaderFloodsStayBoundedWithA64MiBRequestLine) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr long boundKiB = 256 * 1024;
#else
    constexpr long boundKiB = 128 * 1024;
#endif
    WorkDir dir;
    ServletProcess servlet({"--db", dir.path() + "/s.db", "--max-request", "67108864"});
    ASSERT_TRUE(servlet.started());
    const long before = memoryKiB(servlet.pid());
    const std::string flood = "GET /tolv/getStatus HTTP/1.1\r\nX: " + std::string(32u << 20, 'v');
    std::vector<std::thread> floods;
    std::atomic<int> refused{0};
    for (int i = 0; i < 40; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        floods.emplace_back([&, from] {
            refused += statusOf(rawExchange(servlet.port(), flood, 20s, from)) == 431;
        });
    }
    for (auto& thread : floods)
        thread.join();
    EXPECT_EQ(refused, 40);
    EXPECT_LT(memoryKiB(servlet.pid(), "VmHWM:") - before, boundKiB);
    EXPECT_GT(registerProducer(servlet, "quibJobExOutMessage", ""), 0);
}

// 40 readers that stall on answers of about 8 MB each: what fits in the bytes of answers in
// flight is held while they stall and given back once they leave. AddressSanitizer keeps freed
// memory in quarantine, so there the resident memory says nothing of it.
TEST_F(ServletHttpLimits, TheMemoryOfLargeAnswersComesBackOnceTheirStalledReadersLeave) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory is not meaningful under AddressSanitizer";
#endif
    const std::string select = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "LIMIT 10) SELECT printf('%.*c', 790000, 'x') FROM c";
    const std::string request = "GET /tolv/execute?producerId=" + std::to_string(id) +
                                "&select=" + percentEncoded(select) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const long before = memoryKiB(servlet->pid());
    std::vector<int> readers;
    for (int i = 0; i < 40; ++i) {
        const int fd = tolv::test::connectToLoopback(servlet->port());
        ASSERT_GE(fd, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        readers.push_back(fd);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    const long held = memoryKiB(servlet->pid()) - before;
    EXPECT_GT(held, 100 * 1024) << "the answers were not held";
    for (const int fd : readers)
        close(fd);
    long left = held;
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline && left >= held / 4;) {
        std::this_thread::sleep_for(100ms);
        left = memoryKiB(servlet->pid()) - before;
    }
    EXPECT_LT(left, held / 4) << "of " << held << " KiB held";
    EXPECT_TRUE(active());
}

TEST_F(ServletHttpLimits, SlowAndIdleClientsLeaveOthersServedAndAreCutOffAfterFiveSeconds) {
    constexpr int idle = 100;
    constexpr int slow = 100;
    const std::string request = "GET /tolv/getStatus?producerId=" + std::to_string(id) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < idle + slow; ++i) {
        // The slow ones come from addresses of their own, 15 to an address: within the cap on
        // the connections of an address that have not sent their head.
        const std::string from = "127.0.0." + std::to_string(i < idle ? 1 : 2 + (i - idle) / 15);
        const int fd = tolv::test::connectToLoopback(servlet->port(), from.c_str());
        ASSERT_GE(fd, 0);
        if (i >= idle)
            send(fd, request.data(), 1, MSG_NOSIGNAL);
        sockets.push_back(fd);
    }
    const auto opened = Clock::now();
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // The slow ones send one byte of their request every 200 ms.
        for (std::size_t at = 1; dripping && at < request.size(); ++at) {
            for (int i = idle; i < idle + slow; ++i)
                send(sockets[i], &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        EXPECT_TRUE(active());
        EXPECT_LT(Clock::now() - started, 1s) << "round " << round;
    }
    // The slow ones are told why; the idle ones, which sent nothing, are just closed.
    int told = 0;
    int closed = 0;
    for (int fd : sockets) {
        const Answer answer = readAnswer(fd, 8000ms);
        told += statusOf(answer.bytes) == 408;
        closed += answer.closed;
        close(fd);
    }
    dripping = false;
    drip.join();
    EXPECT_EQ(told, slow);
    EXPECT_EQ(closed, idle + slow);
    EXPECT_LT(Clock::now() - opened, 9s);
    EXPECT_GE(Clock::now() - opened, 4500ms);
}

// 100 new connections a second from one address, idle or stalling after one byte: beyond 16
// waiting for their head at once they are closed at once, the others after 2 s without a byte or
// 5 s without the rest of their head; the producers are served all along.
TEST_F(ServletHttpLimits, AStreamOfIdleConnectionsHoldsAtMostTheCapOfWorkers) {
    struct Case {
        const char* name;
        std::string sent;
    };
    for (const Case& c : {Case{"sending nothing", ""}, Case{"sending one byte", "G"}}) {
        SCOPED_TRACE(c.name);
        std::vector<int> sockets;
        int failedProbes = 0;
        for (int i = 0; i < 300; ++i) {
            const int fd = tolv::test::connectToLoopback(servlet->port());
            ASSERT_GE(fd, 0);
            send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
            sockets.push_back(fd);
            if (i % 20 == 19) {
                const auto started = Clock::now();
                failedProbes += !active() || Clock::now() - started > 1s;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(failedProbes, 0);
        // Of the last 150, opened within 1.5 s, all but the 16 the cap admits are closed already.
        std::this_thread::sleep_for(200ms);
        int closedAtOnce = 0;
        for (std::size_t i = sockets.size() - 150; i < sockets.size(); ++i)
            closedAtOnce += readAnswer(sockets[i], 10ms).closed;
        EXPECT_GE(closedAtOnce, 150 - 16 - 10);
        // Only the admitted ones that sent a byte are told why.
        const auto end = Clock::now();
        int told = 0;
        for (const int fd : sockets) {
            const Answer answer = readAnswer(fd, 6000ms);
            EXPECT_TRUE(answer.closed);
            if (!answer.bytes.empty()) {
                EXPECT_EQ(statusOf(answer.bytes), 408) << answer.bytes.substr(0, 100);
                ++told;
            }
            close(fd);
        }
        EXPECT_LE(told, c.sent.empty() ? 0 : 16);
        EXPECT_LT(Clock::now() - end, 2500ms) << "a connection was held past its bound";
    }
}

} // namespace
} // namespace tolv::test
