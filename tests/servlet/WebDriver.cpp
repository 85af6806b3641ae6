/*
 * Drives a browser for tests by sending JSON commands over loopback HTTP to a chromedriver child
 * process. The constructor forks the child, polls its status until it answers and then asks for a
 * session; each later action is a request under that session's path. A failed start does not throw
 * but leaves the session empty and a reason in failure_, so callers must check started() before
 * anything else. After that, a command that fails throws. The destructor ends the session first
 * and the process second.
 */
#include "WebDriver.h"
#include "Loopback.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolv::test {

namespace {

using Clock = std::chrono::steady_clock;

// The W3C name of an element reference in a JSON answer.
const char* const elementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl may call this several times for one answer, so it appends. Returning anything but the
// full byte count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}


// Gathers six bits per character and emits a byte whenever eight are there. "TQ==" gives 19 and
// 16, so bits is 19 * 64 + 16 = 1232 with count 12; 1232 >> 4 is 77, 'M', and the four bits left
// over are dropped.
std::string base64Decoded(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string::npos)
            continue; // padding and line ends
        // Bits already emitted stay above the pending ones until they shift out of the unsigned
        // value; the 0xFF mask below keeps them out of the next byte.
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

} // namespace

HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       std::chrono::milliseconds timeout) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
    HttpAnswer answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // Bypasses any proxy set in the environment, which could not reach this machine's loopback
    // address.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        // libcurl keeps this pointer without copying the text, so `body` must live until the
        // transfer is done.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The status stays 0 unless the whole transfer succeeded, even if part of a body has arrived
    // by then.
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::optional<std::string> findProgram(const std::string& variable, const std::string& name) {
    // A variable that is set and not empty decides alone: if it names something not executable,
    // the answer is nullopt and PATH is not tried.
    if (const char* set = std::getenv(variable.c_str()); set && *set)
        return access(set, X_OK) == 0 ? std::optional<std::string>(set) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Browser::Browser(const std::string& chromium, const std::string& chromedriver,
                 const std::string& profileDir) {
    const int port = tolv::test::freeLoopbackPort();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    const std::string portArgument = "--port=" + std::to_string(port);
    const std::string logArgument = "--log-path=" + profileDir + "/chromedriver.log";
    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own keeps a Ctrl-C at the terminal from reaching chromedriver
        // directly, so the destructor can still end the session in order.
        setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(chromedriver.c_str(), chromedriver.c_str(), portArgument.c_str(), logArgument.c_str(),
              "--allowed-ips=127.0.0.1", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and the buffered output
        // that the child copied from the test process; the parent notices the exit in its polling
        // loop.
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (httpRequest("GET", base_ + "/status", "", std::chrono::seconds(1)).status != 200) {
        // The waitpid call spots a child that has already ended, so a failed exec is reported at
        // once and not after 20 seconds.
        if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            failure_ = "chromedriver did not answer on " + base_;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    json args = {"--headless",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--disable-dev-shm-usage",
                 "--window-size=1400,900",
                 "--user-data-dir=" + profileDir + "/profile"};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    // The JSON library reads a braced list of pairs that start with a string as an object; `args`
    // holds plain strings and so becomes an array.
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
    const HttpAnswer answer = httpRequest("POST", base_ + "/session", capabilities.dump());
    // Parsing without exceptions yields a discarded value for bad JSON. contains() is false on it,
    // so an empty or garbled answer ends in failure_ too.
    const json reply = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !reply.contains("value") || !reply["value"].contains("sessionId")) {
        failure_ = "no browser session: " + answer.body;
        return;
    }
    session_ = reply["value"]["sessionId"].get<std::string>();
}

Browser::~Browser() {
    // Must come before the signal, since chromedriver itself has to close the browser.
    if (!session_.empty())
        httpRequest("DELETE", base_ + "/session/" + session_, "", std::chrono::seconds(10));
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Zero means still running. The loop also reaps the child, so no zombie stays behind;
        // after five seconds SIGKILL ends the wait.
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// A null body is sent as "{}", because WebDriver wants a JSON object with every POST. For other
// methods httpRequest ignores the body.
json Browser::command(const std::string& method, const std::string& path, const json& body) {
    const HttpAnswer answer = httpRequest(method, base_ + "/session/" + session_ + path,
                                          body.is_null() ? "{}" : body.dump());
    const json reply = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded())
        throw std::runtime_error("WebDriver " + method + " " + path + ": " + answer.body);
    return reply["value"];
}

void Browser::open(const std::string& url) {
    command("POST", "/url", {{"url", url}});
}

json Browser::run(const std::string& body, const json& arguments) {
    return command("POST", "/execute/sync", {{"script", body}, {"args", arguments}});
}

// The script runs at least once, even with a zero timeout. Running out of time is no error here:
// the last value comes back and the caller must check it. A script that fails throws and ends the
// wait.
json Browser::waitFor(const std::string& body, const std::function<bool(const json&)>& done,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    json value = run(body);
    while (!done(value) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        value = run(body);
    }
    return value;
}

// The lookup answers with an object whose elementKey entry is the element's id, which the second
// request needs in its path. A selector that matches nothing throws in the first.
void Browser::type(const std::string& css, const std::string& text) {
    const json element = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    command("POST", "/element/" + element[elementKey].get<std::string>() + "/value",
            {{"text", text}});
}

void Browser::resize(int width, int height) {
    command("POST", "/window/rect", {{"width", width}, {"height", height}});
}

void Browser::screenshot(const std::string& path) {
    const std::string png = base64Decoded(command("GET", "/screenshot").get<std::string>());
    std::ofstream(path, std::ios::binary) << png;
}

} // namespace tolv::test
