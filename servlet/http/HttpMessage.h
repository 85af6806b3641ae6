// -*- C++ -*-
#ifndef TOLV_SERVLET_HTTPMESSAGE_
#define TOLV_SERVLET_HTTPMESSAGE_

#include <string>
#include <utility>
#include <vector>

namespace vrk {
namespace servlet {

/// One HTTP request as the servlet's handlers see it, independent of the HTTP
/// library that received it.
struct HttpRequest {
    std::string method;        // "GET", "HEAD", ...
    std::string version;       // the HTTP version: "1.1", "1.0"; empty when unknown
    std::string path;          // as sent, without the query, not decoded
    std::string query;         // the raw query string, without '?'; not decoded
    std::string remoteAddress; // the client's IP address
    std::string user;          // the authenticated user; empty when users are off
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first header of that name (ASCII case ignored), or null.
    const std::string* header(const std::string& name) const {
        for (const auto& field : headers) {
            if (sameName(field.first, name))
                return &field.second;
        }
        return nullptr;
    }

private:
    static bool sameName(const std::string& a, const std::string& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }
};

/// The answer to one request; the HTTP layer adds the framing headers
/// (Content-Length, Connection, Date).
struct HttpResponse {
    int status = 200;
    std::string contentType = "text/xml";
    std::vector<std::pair<std::string, std::string>> headers; // further headers
    std::string body;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_HTTPMESSAGE_
