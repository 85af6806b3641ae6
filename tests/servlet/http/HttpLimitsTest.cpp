// tolv-servlet's HTTP side under requests a producer would not send: sizes
// around the request bound, other methods, ranges, header floods, slow and
// idle clients; then its start-up failures, file modes, signals, access log
// and start-up line.
#include "ServletProcess.h"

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

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int statusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Resident and peak resident memory of a process, in KiB.
long memoryKiB(pid_t pid, const std::string& field = "VmRSS:") {
    std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
        const int fd = connectTo(servlet->port());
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
    const int fd = connectTo(servlet->port());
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

// With the longest request line allowed, 40 floods at once still take no head buffer's worth each.
TEST(ServletHeaderBound, HeaderFloodsStayBoundedWithA64MiBRequestLine) {
    WorkDir dir;
    ServletProcess servlet({"--db", dir.path() + "/s.db", "--max-request", "67108864"});
    ASSERT_TRUE(servlet.started());
    const long before = memoryKiB(servlet.pid());
    const std::string flood = "GET /tolv/getStatus HTTP/1.1\r\nX: " + std::string(32u << 20, 'v');
    std::vector<std::thread> floods;
    std::atomic<int> refused{0};
    for (int i = 0; i < 40; ++i) {
        floods.emplace_back([&] { refused += statusOf(rawExchange(servlet.port(), flood, 20s)) == 431; });
    }
    for (auto& thread : floods)
        thread.join();
    EXPECT_EQ(refused, 40);
    EXPECT_LT(memoryKiB(servlet.pid(), "VmHWM:") - before, 128 * 1024);
    EXPECT_GT(registerProducer(servlet, "quibJobExOutMessage", ""), 0);
}

TEST_F(ServletHttpLimits, SlowAndIdleClientsLeaveOthersServedAndAreCutOffAfterFiveSeconds) {
    constexpr int idle = 100;
    constexpr int slow = 100;
    const std::string request = "GET /tolv/getStatus?producerId=" + std::to_string(id) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < idle + slow; ++i) {
        const int fd = connectTo(servlet->port());
        ASSERT_GE(fd, 0);
        if (i >= idle) // the slow ones have sent a first byte, so the cap on idle ones spares them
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

// 100 new idle connections a second from one address: beyond 16 waiting at once they are closed
// at once, the others after 2 s without a byte; the producers are served all along.
TEST_F(ServletHttpLimits, AStreamOfIdleConnectionsHoldsAtMostTheCapOfWorkers) {
    std::vector<int> sockets;
    std::vector<Clock::time_point> opened;
    int failedProbes = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(servlet->port());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        opened.push_back(Clock::now());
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
    const auto end = Clock::now();
    for (const int fd : sockets) {
        const Answer answer = readAnswer(fd, 3000ms);
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(answer.bytes, "");
        close(fd);
    }
    EXPECT_LT(Clock::now() - end, 2500ms) << "an idle connection was held past 2 s";
}

// Runs tolv-servlet to its end with `arguments`; the exit status and what it wrote to standard error.
std::pair<int, std::string> runToEnd(const std::string& arguments, const std::string& errPath) {
    const int status = std::system((std::string(TOLV_SERVLET_PATH) + " " + arguments +
                                    " >/dev/null 2>" + errPath + " </dev/null")
                                       .c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(errPath)};
}

TEST(ServletStartFailures, NameTheAddressOrFileAndTheReason) {
    WorkDir dir;
    const std::string d = dir.path();
    const std::string db = d + "/running.db";
    ServletProcess running({"--db", db});
    ASSERT_TRUE(running.started());
    std::ofstream(d + "/twice.sql") << "-- extra tables\nCREATE TABLE extra (a TEXT);\n\n"
                                       "CREATE TABLE EXTRA (a TEXT);\n";
    std::ofstream(d + "/bad.sql") << "CREATE TABLE ok (a TEXT);\nCREATE TABLE bad (a TEXT;\n";
    std::ofstream(d + "/builtin.sql") << "CREATE TABLE quibJobExOutMessage (a TEXT);\n";
    mkdir((d + "/dir.sql").c_str(), 0700);
    std::ofstream(d + "/garbage.db") << std::string(4096, 'g');
    const std::string port = std::to_string(running.port());
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a taken port", "--listen 127.0.0.1:" + port + " --db " + d + "/other.db",
         "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
        {"an IPv6 address", "--listen [::1]:0 --db " + d + "/other.db",
         "cannot listen on ::1:0: only IPv4 addresses are served"},
        {"a database another servlet uses", "--db " + db,
         "database " + db + " is in use by another tolv-servlet"},
        {"a database in a missing directory", "--db " + d + "/missing/s.db",
         "cannot open database " + d + "/missing/s.db: No such file or directory"},
        {"a file that is no database", "--db " + d + "/garbage.db",
         "cannot use database " + d + "/garbage.db: "},
        {"a table file that is a directory", "--db " + d + "/t1.db --tables " + d + "/dir.sql",
         "cannot read table file " + d + "/dir.sql: it is a directory"},
        {"a missing table file", "--db " + d + "/t1.db --tables " + d + "/none.sql",
         "cannot read table file " + d + "/none.sql: No such file or directory"},
        {"a table declared twice", "--db " + d + "/t1.db --tables " + d + "/twice.sql",
         d + "/twice.sql:4: table EXTRA is declared twice (first at " + d + "/twice.sql:2)"},
        {"a built-in table declared otherwise", "--db " + d + "/t1.db --tables " + d + "/builtin.sql",
         d + "/builtin.sql:1: table quibJobExOutMessage is declared twice (first at built-in tables:"},
        {"a declaration it cannot read", "--db " + d + "/t1.db --tables " + d + "/bad.sql",
         d + "/bad.sql:2: expected \")\""},
        {"an access log it cannot open", "--db " + d + "/t1.db --access-log " + d + "/missing/a.log",
         "cannot open access log " + d + "/missing/a.log: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, err] = runToEnd("--listen 127.0.0.1:0 " + c.arguments, d + "/err.txt");
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("tolv-servlet: " + c.message), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(d + "/other.db")) << "a failed start created a database";
    EXPECT_FALSE(std::filesystem::exists(d + "/t1.db"));
    // The running servlet's database is still readable from outside, and it still serves.
    EXPECT_EQ(queryDatabase(db, "SELECT count(*) FROM tolv_producer").size(), 1u);
    EXPECT_GT(registerProducer(running, "quibJobExOutMessage", ""), 0);
}

// Within 1 GiB of address space the servlet starts and serves; when its workers cannot fit, the
// start fails saying so instead of blaming the database.
TEST(ServletAddressSpace, StartsAndServesWithin1GiBAndNamesWorkersThatCannotFit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone reserves terabytes of address space";
#endif
    WorkDir dir;
    constexpr long long oneGiB = 1024ll * 1024 * 1024;
    {
        ServletProcess servlet({"--db", dir.path() + "/s.db"}, "", oneGiB);
        ASSERT_TRUE(servlet.started());
        const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
        ASSERT_GT(id, 0);
        EXPECT_EQ(call(servlet, "insert",
                       {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "n", "v")}})
                      .status,
                  200);
        EXPECT_LT(memoryKiB(servlet.pid(), "VmPeak:"), oneGiB / 1024);
    }
    // 256 workers with 64 MiB request buffers need 16 GiB.
    const std::string err = dir.path() + "/err.txt";
    const int status = std::system(("ulimit -v 1048576; " + std::string(TOLV_SERVLET_PATH) +
                                    " --listen 127.0.0.1:0 --db " + dir.path() +
                                    "/big.db --max-request 67108864 >/dev/null 2>" + err +
                                    " </dev/null")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string said = fileText(err);
    EXPECT_NE(said.find("tolv-servlet: cannot start 256 worker threads: out of address space"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("database"), std::string::npos) << said;
}

TEST(ServletFiles, DatabaseFilesAndAccessLogAreTheServletsOwn) {
    WorkDir dir;
    const std::string db = dir.path() + "/m.db";
    const std::string log = dir.path() + "/access.log";
    const mode_t previous = umask(022);
    ServletProcess servlet({"--db", db, "--access-log", log});
    umask(previous);
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    call(servlet, "insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "n", "v")}});
    for (const std::string& path : {db, db + "-wal", db + "-shm", log}) {
        SCOPED_TRACE(path);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
}

TEST(ServletSignals, AStopSignalEndsAServletReadingAPipeAsItsTableFile) {
    WorkDir dir;
    const std::string fifo = dir.path() + "/tables.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(TOLV_SERVLET_PATH, TOLV_SERVLET_PATH, "--db", (dir.path() + "/s.db").c_str(),
                  "--tables", fifo.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(300ms);
        kill(pid, signal);
        int status = 0;
        const auto deadline = Clock::now() + 3s;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_EQ(ended, pid) << "the signal did not end it";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The messages received until one holds `text` (true), or `timeout` passed (false).
    bool awaitMessage(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1)
                continue;
            char buffer[512];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The access log moved away (as logrotate does) and SIGHUP: the old file keeps what it had, the
// new one takes the next requests, the servlet serves on. systemd hears of readiness, the reload,
// the watchdog's proof of life and the stop, and a stop leaves its line.
TEST(ServletSignals, SighupReopensTheAccessLogAndTheServiceManagerIsTold) {
    WorkDir dir;
    const std::string log = dir.file("access.log");
    const std::string err = dir.file("err.txt");
    NotifySocket notify(dir.file("notify"));
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    ServletProcess servlet({"--db", dir.file("s.db"), "--access-log", log}, err);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(servlet.started());
    EXPECT_TRUE(notify.awaitMessage("READY=1", 5s));
    EXPECT_TRUE(notify.awaitMessage("WATCHDOG=1", 5s)) << "every 200 ms";

    EXPECT_NE(call(servlet, "getStatus", {{"producerId", "1"}}).status, 0);
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    kill(servlet.pid(), SIGHUP);
    EXPECT_TRUE(notify.awaitMessage("RELOADING=1", 5s));
    EXPECT_TRUE(notify.awaitMessage("READY=1", 5s));
    EXPECT_NE(call(servlet, "getStatus", {{"producerId", "2"}}).status, 0) << "still serving";
    EXPECT_EQ(servlet.stop(SIGTERM), 0);
    EXPECT_TRUE(notify.awaitMessage("STOPPING=1", 5s));

    EXPECT_THAT(fileText(log + ".1"), testing::HasSubstr("producer=1 "));
    EXPECT_THAT(fileText(log), testing::HasSubstr("producer=2 "));
    EXPECT_EQ(fileText(log).find("producer=1 "), std::string::npos);
    EXPECT_THAT(fileText(err), testing::HasSubstr("SIGHUP: access log " + log + " reopened"));
    EXPECT_THAT(fileText(err), testing::ContainsRegex("tolv-servlet [0-9.]+: stopping on TERM: store "));
}

TEST(ServletAccessLog, OneLinePerRequestWithoutTheQuerysValues) {
    WorkDir dir;
    const std::string db = dir.path() + "/s.db";
    const std::string log = dir.path() + "/access.log";
    const std::string err = dir.path() + "/err.txt";
    long long id = 0;
    {
        ServletProcess servlet({"--db", db, "--access-log", log}, err);
        ASSERT_TRUE(servlet.started());
        id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
        call(servlet, "insert",
             {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "n", "secret-row-value")}});
        call(servlet, "getStatus", {{"producerId", "x' OR 1=1"}});
        rawExchange(servlet.port(), "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 3s);
        rawExchange(servlet.port(), "GET /tolv/getStatus?a=" + std::string(1100000, 'a') + " HTTP/1.1\r\n\r\n", 5s);
        EXPECT_EQ(servlet.stop(SIGTERM), 0);
    }
    const std::string pid = std::to_string(id);
    const std::vector<std::string> expected = {
        R"(user=- op=CircularBufferProducer producer=- status=200 ms=\d+\.\d{3} bytes=\d+)",
        R"(user=- op=insert producer=)" + pid + R"( status=200 ms=\d+\.\d{3} bytes=\d+)",
        R"(user=- op=getStatus producer=\? status=400 ms=\d+\.\d{3} bytes=\d+)",
        R"(user=- op=/elsewhere producer=- status=404 ms=\d+\.\d{3} bytes=\d+)",
        R"(user=- op=- producer=- status=400 ms=0\.000 bytes=\d+)",
    };
    std::istringstream lines(fileText(log));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_LT(count, expected.size()) << line;
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 )" + expected[count])))
            << line;
    }
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(fileText(log).find("secret"), std::string::npos);

    // The start-up line, the first time and after a restart with the producer still there.
    ServletProcess again({"--db", db, "--access-log", log}, err);
    ASSERT_TRUE(again.started());
    EXPECT_EQ(again.stop(SIGTERM), 0);
    const std::regex startLine("tolv-servlet \\d+\\.\\d+\\.\\d+: store " + db +
                               ", 2 tables, (\\d+) producers restored, users off[^,]*, serving "
                               "http://127\\.0\\.0\\.1:\\d+/tolv");
    std::vector<std::string> restored;
    std::istringstream errLines(fileText(err));
    for (std::string line; std::getline(errLines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, startLine))
            restored.push_back(match[1]);
    }
    EXPECT_EQ(restored, (std::vector<std::string>{"0", "1"})) << fileText(err);
}

} // namespace
} // namespace tolv::test
