// -*- C++ -*-
// Test support: a headless chromium driven through chromedriver with the W3C WebDriver protocol,
// over loopback HTTP (libcurl), for the status pages' browser tests.
#ifndef TOLV_TESTS_SERVLET_WEBDRIVER_H_
#define TOLV_TESTS_SERVLET_WEBDRIVER_H_

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolv::test {

using nlohmann::json;

struct HttpAnswer {
    long status = 0; // 0: no answer
    std::string body;
};

// One HTTP request with libcurl (a JSON body for POST); bounded by `timeout`.
HttpAnswer httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Where chromium and chromedriver are: $TOLV_CHROMIUM / $TOLV_CHROMEDRIVER, else `chromium` and
// `chromedriver` on PATH; nullopt when absent.
std::optional<std::string> findProgram(const std::string& variable, const std::string& name);

// chromedriver on a free loopback port with one browser session: chromium headless, a fresh
// profile in `profileDir`, --no-sandbox only when running as root. The destructor ends the
// session and stops chromedriver by its pid.
class Browser {
public:
    Browser(const std::string& chromium, const std::string& chromedriver,
            const std::string& profileDir);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return !session_.empty(); }
    const std::string& failure() const { return failure_; }

    void open(const std::string& url);
    // Runs `body` as the body of a function in the page and returns its value.
    json run(const std::string& body, const json& arguments = json::array());
    // Runs `body` until `done(value)` holds or `timeout` passes; returns the last value.
    json waitFor(const std::string& body, const std::function<bool(const json&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Types `text` into the element that `css` selects, as key presses.
    void type(const std::string& css, const std::string& text);
    // The window's outer size, in CSS pixels.
    void resize(int width, int height);
    // The page as a PNG file.
    void screenshot(const std::string& path);

private:
    json command(const std::string& method, const std::string& path, const json& body = nullptr);

    pid_t pid_ = -1;
    std::string base_;
    std::string session_;
    std::string failure_;
};

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_WEBDRIVER_H_
