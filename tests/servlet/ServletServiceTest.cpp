// tolv-servlet as a program: its start-up failures, the address space it needs, the modes of its
// files, signals, what it tells the service manager, and the access log.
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


// Runs tolv-servlet to its end with `arguments`; the exit status and what it wrote to standard error.
std::pair<int, std::string> runToEnd(const std::string& arguments, const std::string& errPath) {
    // The whole command goes through the shell unquoted, so `arguments` and `errPath` must hold no
    // spaces or shell characters that are not meant as such. `2>` empties the error file at each
    // run, so the text returned belongs to this run alone even when cases share one path.
    const int status = std::system((std::string(TOLV_SERVLET_PATH) + " " + arguments +
                                    " >/dev/null 2>" + errPath + " </dev/null")
                                       .c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(errPath)};
}

// Each case starts a second servlet that must end with status 1 and one telling message, while the
// one started here keeps running; it holds the port and the database that two of the cases collide
// with.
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
    // 4096 bytes of text: the file exists and can be opened, but has no database header, so the
    // failure comes from using it and not from opening it.
    std::ofstream(d + "/garbage.db") << std::string(4096, 'g');
    const std::string port = std::to_string(running.port());
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    // Each message is looked for as a part of the error output, so it may stop early where the
    // rest is left open, as after "garbage.db: ".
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
        // The default `--listen` comes first; the two cases with an address of their own repeat
        // the option, and their messages appear only if the later one wins. Port 0 lets the system
        // pick a free port for the others.
        const auto [status, err] = runToEnd("--listen 127.0.0.1:0 " + c.arguments, d + "/err.txt");
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("tolv-servlet: " + c.message), std::string::npos) << err;
    }
    // The cases that name `other.db` or `t1.db` all fail for another reason, so neither file may
    // be there afterwards: the servlet has to find the fault before it creates its database.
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
        // `VmPeak` is in KiB, so the limit is divided to match: 1073741824 / 1024 = 1048576.
        EXPECT_LT(memoryKiB(servlet.pid(), "VmPeak:"), oneGiB / 1024);
    }
    // 256 workers with 64 MiB request buffers need 16 GiB.
    const std::string err = dir.path() + "/err.txt";
    // `ulimit -v` takes KiB, so 1048576 is 1 GiB; it is set in the shell that `system` starts, and
    // the servlet inherits it while the test process keeps its own limit. 67108864 bytes are the
    // 64 MiB per worker.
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
    // The umask belongs to the process and is inherited by a child. With 022 a file created with
    // the usual 0666 would come out as 0644, so finding 0600 below shows that the servlet narrows
    // the modes itself. The old mask is put back as soon as the servlet has been launched.
    const mode_t previous = umask(022);
    ServletProcess servlet({"--db", db, "--access-log", log});
    umask(previous);
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    call(servlet, "insert", {{"producerId", std::to_string(id)}, {"insert", messageRow("7", "n", "v")}});
    // The files are checked while the servlet still runs, because SQLite normally removes `-wal`
    // and `-shm` when the last connection closes.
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
    // Opening a pipe for reading blocks until someone opens it for writing. Nobody does here, so
    // the servlet hangs in its start-up, before it can serve.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(TOLV_SERVLET_PATH, TOLV_SERVLET_PATH, "--db", (dir.path() + "/s.db").c_str(),
                  "--tables", fifo.c_str(), static_cast<char*>(nullptr));
            // Reached only if `execl` failed. `_exit` leaves without running the test program's
            // exit handlers in the child; the parent then sees an exit instead of a signal and the
            // test fails.
            _exit(127);
        }
        // Gives the child time to reach the blocking open, so that the signal meets it there.
        std::this_thread::sleep_for(300ms);
        kill(pid, signal);
        int status = 0;
        const auto deadline = Clock::now() + 3s;
        pid_t ended = 0;
        // `WNOHANG` returns 0 while the child runs, so the loop polls for at most 3 s instead of
        // hanging with a servlet that ignores the signal.
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // A child that outlived the deadline is killed and reaped so that none is left behind;
        // `ended` stays 0, which makes the check below fail.
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_EQ(ended, pid) << "the signal did not end it";
        // The servlet must die of the signal itself, unlike a serving one, which stops in order
        // and exits with 0 in the tests below.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        // A datagram socket keeps message boundaries, so one `recv` gives one notification.
        // `SOCK_CLOEXEC` keeps the descriptor out of the servlet started later.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `path` must be shorter than `sun_path`; a longer one would be cut and the socket bound
        // under another name than the servlet is told.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The messages received until one holds `text` (true), or `timeout` passed (false).
    bool awaitMessage(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        // Messages without `text` are read and dropped, so calls must await messages in the order
        // they are sent; one that was passed over cannot be awaited later.
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            // Short waits of 50 ms let the deadline be checked again; a timeout and an interrupted
            // poll both just go round once more.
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
    // Bound before the servlet starts, so that its first message finds a receiver.
    NotifySocket notify(dir.file("notify"));
    // The servlet inherits both variables from the test's environment; they are removed right
    // after its launch so that servlets of later tests do not notify this socket.
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    // In microseconds: 400000 is 400 ms, and the proof of life is expected at half of that, every
    // 200 ms.
    setenv("WATCHDOG_USEC", "400000", 1);
    ServletProcess servlet({"--db", dir.file("s.db"), "--access-log", log}, err);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(servlet.started());
    EXPECT_TRUE(notify.awaitMessage("READY=1", 5s));
    EXPECT_TRUE(notify.awaitMessage("WATCHDOG=1", 5s)) << "every 200 ms";

    // Any answer will do, since only its log line matters; 0 would mean no answer.
    EXPECT_NE(call(servlet, "getStatus", {{"producerId", "1"}}).status, 0);
    // A rename does not touch an open file: the servlet goes on writing to what is now
    // `access.log.1` until it opens the log by name again.
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    kill(servlet.pid(), SIGHUP);
    EXPECT_TRUE(notify.awaitMessage("RELOADING=1", 5s));
    // The first `READY=1` was consumed above, so this is the one that ends the reload. Request 2
    // goes out only after it and must therefore land in the new file.
    EXPECT_TRUE(notify.awaitMessage("READY=1", 5s));
    EXPECT_NE(call(servlet, "getStatus", {{"producerId", "2"}}).status, 0) << "still serving";
    EXPECT_EQ(servlet.stop(SIGTERM), 0);
    EXPECT_TRUE(notify.awaitMessage("STOPPING=1", 5s));

    // The blank after the number keeps `producer=1` from matching a longer id such as 10.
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
        // The id is not a number, so the log must show `?` in its place and none of the text sent.
        call(servlet, "getStatus", {{"producerId", "x' OR 1=1"}});
        rawExchange(servlet.port(), "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 3s);
        // A request line of over 1.1 million bytes is refused before an operation is known, hence
        // `op=-` and a time of 0.000 in its line.
        rawExchange(servlet.port(), "GET /tolv/getStatus?a=" + std::string(1100000, 'a') + " HTTP/1.1\r\n\r\n", 5s);
        EXPECT_EQ(servlet.stop(SIGTERM), 0);
    }
    // The producer's id as text, not a process id.
    const std::string pid = std::to_string(id);
    // One pattern for each request above, in the order sent; the requests go one after another, so
    // the lines must have the same order.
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
        // Stops at a surplus line before `expected[count]` would be read past its end.
        ASSERT_LT(count, expected.size()) << line;
        // `regex_match` needs the whole line to fit, so an additional field would fail here too.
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
    // The group captures the number of producers restored, the only part of the line that differs
    // in a way the test compares.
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
    // Both starts wrote to the same error file: the first on a new database restored 0 producers,
    // the second found the one registered above. Both lines are there only if the second start
    // adds to the file instead of emptying it.
    EXPECT_EQ(restored, (std::vector<std::string>{"0", "1"})) << fileText(err);
}

} // namespace
} // namespace tolv::test
