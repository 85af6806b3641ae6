// The Host and Origin a request names, the site a browser says it comes from,
// and the headers that keep an answer out of frames.
#include "http/ServedNames.h"

#include <algorithm>

namespace vrk {
namespace servlet {

namespace {

// Counts the whole name in bytes, including the brackets and ":PORT" where it has them.
constexpr std::size_t maxNameBytes = 255;

// Changes only A to Z, whatever the locale, so bytes outside ASCII compare unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

// The values of every header of that name (ASCII case ignored), in order.
std::vector<std::string> headerValues(const HttpRequest& request, const std::string& name) {
    // `name` must be passed in lower case, since only the field's own name is lowered before the
    // comparison.
    std::vector<std::string> values;
    for (const auto& [field, value] : request.headers) {
        if (lowered(field) == name)
            values.push_back(value);
    }
    return values;
}

// The host and port of an Origin value ("scheme://host[:port]"); empty for
// "null" or another form.
std::string originAuthority(const std::string& origin) {
    const auto separator = origin.find("://");
    if (separator == std::string::npos || separator == 0)
        return "";
    return origin.substr(separator + 3);
}

bool hasHeader(const HttpResponse& response, const std::string& name) {
    return std::any_of(response.headers.begin(), response.headers.end(),
                       [&](const auto& field) { return lowered(field.first) == name; });
}

} // namespace

ServedNames::ServedNames(const std::vector<std::string>& names, const std::string& listenHost) {
    // The conditional yields a vector of its own in either case, which the loop keeps alive until
    // it ends.
    for (const std::string& name : names.empty() ? defaults(listenHost) : names) {
        const std::string compared = lowered(name);
        // Duplicates are dropped after lowering, so "Localhost" and "localhost" become one entry,
        // as do the two defaults when the listen host is itself "localhost".
        if (std::find(names_.begin(), names_.end(), compared) == names_.end())
            names_.push_back(compared);
    }
}

std::vector<std::string> ServedNames::defaults(const std::string& listenHost) {
    // A colon occurs in an IPv6 address but not in an IPv4 address or a bare host name, so "::1"
    // becomes "[::1]", the form a Host header uses.
    const bool ipv6 = listenHost.find(':') != std::string::npos;
    return {ipv6 ? "[" + listenHost + "]" : listenHost, "localhost"};
}

// Checks length and characters only, not how they are arranged. The constructor does not call it.
std::optional<std::string> ServedNames::invalid(const std::string& name) {
    if (name.empty() || name.size() > maxNameBytes)
        return "a server name has 1 to " + std::to_string(maxNameBytes) + " bytes";
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
    });
    if (!allowed)
        return "a server name holds only letters, digits and - . _ : [ ], not " + name;
    return std::nullopt;
}

bool ServedNames::serves(const std::string& authority) const {
    const std::string compared = lowered(authority);
    const std::string port = ":" + std::to_string(port_.load());
    // With "localhost" served on port 8080, "localhost" and "localhost:8080" match but
    // "localhost:9090" does not. A name listed with its own port matches as written.
    return std::any_of(names_.begin(), names_.end(), [&](const std::string& name) {
        return compared == name || (port_.load() > 0 && compared == name + port);
    });
}

std::optional<SiteRefusal> ServedNames::refusal(const HttpRequest& request) const {
    // The Host check comes first, so a request failing both checks gets 421 rather than 403.
    if (auto refused = hostRefusal(request))
        return refused;
    return siteRefusal(request);
}

std::optional<SiteRefusal> ServedNames::hostRefusal(const HttpRequest& request) const {
    const std::vector<std::string> hosts = headerValues(request, "host");
    // With two Host headers it would be unclear which one to trust, so even identical ones are
    // refused.
    if (hosts.size() > 1)
        return SiteRefusal{421, "Misdirected Request: more than one Host header"};
    if (hosts.empty()) {
        if (request.version == "1.0")
            return std::nullopt;
        return SiteRefusal{421, "Misdirected Request: no Host header"};
    }
    if (!serves(hosts.front()))
        return SiteRefusal{421, "Misdirected Request: the Host header names no name this "
                                "servlet serves (see --server-name)"};
    return std::nullopt;
}

std::optional<SiteRefusal> ServedNames::siteRefusal(const HttpRequest& request) const {
    // A request without this header, or with another value such as "same-origin", goes on to the
    // Origin check.
    for (const std::string& site : headerValues(request, "sec-fetch-site")) {
        if (lowered(site) == "cross-site")
            return SiteRefusal{403, "Forbidden: a cross-site request"};
    }
    // Without an Origin header the loop does not run and the request passes.
    for (const std::string& origin : headerValues(request, "origin")) {
        if (!serves(originAuthority(origin)))
            return SiteRefusal{403, "Forbidden: a request from a page of another origin"};
    }
    return std::nullopt;
}

void forbidFraming(HttpResponse& response) {
    if (!hasHeader(response, "x-frame-options"))
        response.headers.emplace_back("X-Frame-Options", "DENY");
    for (auto& [name, value] : response.headers) {
        if (lowered(name) != "content-security-policy")
            continue;
        // Directives in a policy are separated by ";", so "default-src 'self'" becomes
        // "default-src 'self'; frame-ancestors 'none'".
        if (lowered(value).find("frame-ancestors") == std::string::npos)
            value += "; frame-ancestors 'none'";
        return;
    }
    // Reached only when the loop met no policy header, as it returns at the first one.
    response.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
}

} // namespace servlet
} // namespace vrk
