#ifndef TOLV_CLI_SERVLETAPI_H_
#define TOLV_CLI_SERVLETAPI_H_

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

/// Exit statuses of tolv.
enum ExitStatus { exitOk = 0, exitNotFound = 1, exitUsage = 2, exitUnreachable = 3 };

/// A failure that ends the command with `status` and one line on standard error.
class CommandError : public std::runtime_error {
public:
    CommandError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

/// How to reach the servlet: its address (scheme, host and port; the pages and the JSON are at
/// its root), the credentials and the certificates to trust.
struct ServletAddress {
    std::string base;       // "http://127.0.0.1:8080", no trailing slash
    std::string user;       // empty: no credentials
    std::string password;
    std::string credentialSource; // where the password came from: "TOLV_PASSWORD", "~/.netrc", ...
    std::string caFile;     // empty: the system's
    std::string caPath;
};

/// GETs of the servlet's JSON API over libcurl, each bounded in time (10 s to connect and
/// answer) and in size (64 MiB). Every failure is a CommandError: exitUnreachable when no
/// answer came, the answer was refused (401, 403, 5xx) or is not JSON; exitNotFound for 404.
/// The messages name the address (never with credentials) and never the password.
class ServletApi {
public:
    explicit ServletApi(ServletAddress address);

    /// The JSON document at `path` ("/api/v1/jobs") with the query `parameters`.
    Json get(const std::string& path, const std::map<std::string, std::string>& parameters = {}) const;

    const std::string& base() const { return address_.base; }

private:
    ServletAddress address_;
};

/// `text` percent-encoded for a path segment or a query value.
std::string urlEncoded(const std::string& text);

#endif // TOLV_CLI_SERVLETAPI_H_
