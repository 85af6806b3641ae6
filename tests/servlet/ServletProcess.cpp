/*
 * Runs a real tolv-servlet as a child process, sends it requests and takes its replies apart for
 * the tests. The constructor forks, reads the URL line from the child's standard output and
 * derives the port and prefix from it; call builds its request targets from these two. A reply
 * body goes through a flat scan for tags, from which parseReply fills rows, messages and exception
 * levels. pid_ is the state that governs the process's end: it is set by fork, cleared once stop
 * has reaped the child, and read by the destructor. The remaining helpers build statements and
 * users lines and read files.
 */
#include "ServletProcess.h"
#include "Loopback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace tolv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from `fd` within `timeout`; empty when none came.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
    // The deadline covers the whole line, not each byte. A line cut short by the end of the stream
    // or by the deadline is dropped and "" returned.
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At least 1 ms, because the deadline can pass between the loop test and here, and a
        // negative timeout would make poll wait without end.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0)
            continue;
        char c;
        // Reading ends at once when the other side closes, as when the servlet exits before it
        // prints anything.
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return "";
}

// Decodes the five named XML entities and decimal character references: "a&lt;b" becomes "a<b",
// and "&#39;" becomes an apostrophe by way of stoi("39").
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const auto end = text.find(';', i);
        const std::string entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (!entity.empty() && entity[0] == '#')
            out += static_cast<char>(std::stoi(entity.substr(1)));
        // Moves to the semicolon; the loop's own increment then steps past it.
        i = end;
    }
    return out;
}

// The elements of a reply, in document order: name, attributes text, and the text inside (for
// leaves).
struct Element {
    std::string name;
    // Kept with its leading space, which attribute needs to find the first name.
    std::string attributes;
    std::string text;
    // End tags are reported as elements too, and parseReply skips them.
    bool closing = false;
};

// Scans from tag to tag without building a tree. "<row><cell>5</cell></row>" gives row with no
// text, cell with text "5", and then two closing elements.
std::vector<Element> elements(const std::string& document) {
    std::vector<Element> result;
    std::size_t at = 0;
    while ((at = document.find('<', at)) != std::string::npos) {
        const auto end = document.find('>', at);
        if (end == std::string::npos)
            break;
        std::string tag = document.substr(at + 1, end - at - 1);
        Element element;
        element.closing = !tag.empty() && tag[0] == '/';
        const bool empty = !tag.empty() && tag.back() == '/';
        if (element.closing)
            tag = tag.substr(1);
        if (empty)
            tag.pop_back();
        const auto space = tag.find(' ');
        element.name = tag.substr(0, space);
        element.attributes = space == std::string::npos ? "" : tag.substr(space);
        if (!element.closing && !empty) {
            // Text is taken only when the next tag is this element's own end tag. For cell the six
            // characters "</cell" are compared; a container such as row meets a child's tag
            // instead and keeps an empty text.
            const auto next = document.find('<', end);
            if (next != std::string::npos &&
                document.compare(next, element.name.size() + 2, "</" + element.name) == 0) {
                element.text = unescaped(document.substr(end + 1, next - end - 1));
            }
        }
        result.push_back(element);
        at = end + 1;
    }
    return result;
}

// The space in front of the name keeps "type" from matching the end of a longer name. The value
// starts three characters beyond the name's length, for the space, the equals sign and the quote:
// in ' type="x"' that is position 7.
std::string attribute(const std::string& attributes, const std::string& name) {
    const auto at = attributes.find(" " + name + "=\"");
    if (at == std::string::npos)
        return "";
    const auto start = at + name.size() + 3;
    return unescaped(attributes.substr(start, attributes.find('"', start) - start));
}

} // namespace

std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, since a negative char would be invalid for isalnum and would index hex
    // out of range. Each byte is encoded by itself: a space (0x20) becomes %20.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ServletProcess::ServletProcess(const std::vector<std::string>& arguments,
                               const std::string& stderrPath, long long addressSpaceBytes) {
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // Port 0 lets the system pick a free port, so servlets of several tests can run side by side;
    // the URL line tells which one it was.
    std::vector<std::string> argv = {TOLV_SERVLET_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (!stderrPath.empty()) {
            // Appends, so a second servlet given the same path adds to the output of the first.
            const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0)
                dup2(err, STDERR_FILENO);
        }
        // Set in the child, so the test process itself stays unlimited; the limit survives execv.
        if (addressSpaceBytes > 0) {
            const rlimit limit{static_cast<rlim_t>(addressSpaceBytes),
                               static_cast<rlim_t>(addressSpaceBytes)};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        // execv needs a null pointer after the last argument. The other pointers refer to the
        // strings of argv, which must not change before the call.
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    // The parent must close its copy of the write end; otherwise a child that died early would not
    // show as the end of the stream, and readLine would wait out its 10 seconds.
    close(out[1]);
    const std::string line = readLine(out[0], std::chrono::seconds(10));
    close(out[0]);
    const std::string scheme =
        line.rfind("https://", 0) == 0 ? "https://127.0.0.1:" : "http://127.0.0.1:";
    // On failure port_ stays 0, so started() is false, while pid_ is kept for the destructor to
    // end the child.
    if (line.compare(0, scheme.size(), scheme) != 0) {
        ADD_FAILURE() << "tolv-servlet printed no URL line (got \"" << line << "\")";
        return;
    }
    url_ = line;
    const auto slash = line.find('/', scheme.size());
    port_ = std::atoi(line.substr(scheme.size(), slash - scheme.size()).c_str());
    prefix_ = slash == std::string::npos ? "" : line.substr(slash);
}

ServletProcess::~ServletProcess() {
    // SIGKILL follows only when SIGTERM did not end the process within stop's 10 seconds. After an
    // earlier successful stop pid_ is -1 and no signal is sent.
    if (pid_ > 0 && stop(SIGTERM) < 0)
        stop(SIGKILL);
}

int ServletProcess::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (Clock::now() < deadline) {
        // WNOHANG keeps waitpid from blocking, so the deadline holds.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be given to another process, so it is forgotten here. On a
            // timeout it is kept, and stop can be called again with a stronger signal.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string ParsedReply::first() const {
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::string ParsedReply::allMessages() const {
    std::string all;
    for (const auto& m : messages)
        all += m + "\n";
    return all;
}

ParsedReply parseReply(const std::string& document) {
    ParsedReply reply;
    const auto all = elements(document);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Element& e = all[i];
        if (e.closing)
            continue;
        // The outer exception and each cause add one entry to types and recoverable, so the two
        // stay in step. A missing isRecoverable counts as false.
        if (e.name == "XMLException" || e.name == "cause") {
            reply.isException = true;
            reply.types.push_back(attribute(e.attributes, "type"));
            reply.recoverable.push_back(attribute(e.attributes, "isRecoverable") == "true");
        } else if (e.name == "message") {
            reply.messages.push_back(e.text);
        } else if (e.name == "column") {
            reply.columns.push_back(e.text);
        } else if (e.name == "row") {
            // Opens a row that the following cells fill, relying on document order; a cell ahead
            // of any row is ignored.
            reply.rows.emplace_back();
        } else if (e.name == "cell" && !reply.rows.empty()) {
            reply.rows.back().push_back(e.text);
        }
    }
    return reply;
}

HttpReply call(const ServletProcess& servlet, const std::string& operation, const Params& params) {
    std::string target = servlet.prefix() + "/" + operation;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Only values are encoded; parameter names go into the target as they are.
        target += (i == 0 ? "?" : "&") + params[i].first + "=" + percentEncoded(params[i].second);
    }
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    auto result = client.Get(target.c_str(), {{"Connection", "close"}});
    // No answer, be it a refused connection or a timeout, gives status 0 and an empty body.
    if (!result)
        return {};
    return {result->status, result->body};
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::seconds wait,
                        const std::string& from) {
    const int fd = connectToLoopback(port, from.empty() ? nullptr : from.c_str());
    if (fd < 0)
        return "";
    timeval timeout{static_cast<time_t>(wait.count()), 0};
    // The timeout applies to each recv, so it limits the silence between two pieces, not the whole
    // exchange.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // MSG_NOSIGNAL turns a connection closed by the server into an error of send; a SIGPIPE would
    // end the test program.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return received;
}

long long registerProducer(const ServletProcess& servlet, const std::string& table,
                           const std::string& predicate, const std::string& tableDesc,
                           long long terminationInterval) {
    Params params = {{"tableName", table},
                     {"predicate", predicate},
                     {"flags", "0"},
                     {"terminationInterval", std::to_string(terminationInterval)}};
    // An empty description is left out of the request, not sent as an empty parameter.
    if (!tableDesc.empty())
        params.emplace_back("tableDesc", tableDesc);
    const auto reply = call(servlet, "CircularBufferProducer", params).parsed();
    EXPECT_FALSE(reply.isException) << reply.allMessages();
    // An exception reply has no rows, so first() is "" and the returned id 0.
    return std::atoll(reply.first().c_str());
}

std::string usersLine(const std::string& name, const std::string& password, const WorkDir& dir) {
    // The password reaches the servlet on standard input from this file. The file and the ".line"
    // output stay in dir until it is removed.
    dir.write(name + ".password", password + "\n");
    const int status = std::system((std::string(TOLV_SERVLET_PATH) + " --hash-password " + name +
                                    " < " + dir.file(name + ".password") + " > " +
                                    dir.file(name + ".line"))
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "--hash-password " << name;
    std::string line = dir.read(name + ".line");
    // Stripped so that the caller can append a flag to the line before ending it.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Names the same host and database as messageRow, so a row made there for the same job id fits a
// producer registered with this predicate.
std::string jobPredicate(const std::string& jobId) {
    return "WHERE (quibDatabaseHost='localhost' AND quibDatabaseName='quibDummyProducer' AND "
           "quibJobId='" +
           jobId + "')";
}

std::string messageRow(const std::string& jobId, const std::string& name,
                       const std::string& value) {
    return "INSERT into quibJobExOutMessage VALUES ('localhost','quibDummyProducer','" + jobId +
           "','test','" + name + "','" + value + "','1700000000');";
}


std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Copies until the end of the stream without asking for the size, which files under /proc
    // report as 0.
    text << file.rdbuf();
    return text.str();
}

long memoryKiB(pid_t pid, const std::string& field) {
    std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The field must include its colon, since the number is read right behind it: for "VmRSS:
        // 5120 kB" atol skips the blanks and stops before the unit, giving 5120. For a process
        // that is gone the text is empty and the result -1.
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    }
    return -1;
}

} // namespace tolv::test
