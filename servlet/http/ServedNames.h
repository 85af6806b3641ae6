// -*- C++ -*-
#ifndef TOLV_SERVLET_SERVEDNAMES_
#define TOLV_SERVLET_SERVEDNAMES_

#include "http/HttpMessage.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// Why a request is not served: its status and a reason for a person.
struct SiteRefusal {
    int status;
    std::string reason;
};

/// The host names a server answers to, and the refusal of requests a browser
/// sends on behalf of another site. It keeps a page in a browser from using
/// the server: a page of another site cannot act through it (its requests are
/// marked cross-site or carry the page's Origin), and a page whose host name
/// was made to resolve to the server's address (DNS rebinding) still sends
/// its own host name as Host.
///
/// A name is a host name, an IPv4 address or an IPv6 address in brackets,
/// alone or with ":PORT"; names are compared with ASCII case ignored. A Host
/// value is served when it is one of the names, or one of them followed by
/// ":" and the port the server listens on.
class ServedNames {
public:
    /// Serves `names`; with none, the defaults for `listenHost` (defaults()).
    ServedNames(const std::vector<std::string>& names, const std::string& listenHost);

    /// The names served by default: the listen address (an IPv6 address in
    /// brackets) and "localhost".
    static std::vector<std::string> defaults(const std::string& listenHost);

    /// The form of a name; std::nullopt when it is one.
    static std::optional<std::string> invalid(const std::string& name);

    /// The port served on, once known; until then only names without the
    /// port match.
    void setPort(int port) { port_ = port; }

    /// True for a Host value (or the host and port of an Origin) that is served.
    bool serves(const std::string& authority) const;

    /// The answer `request` gets instead of being served, or nothing:
    /// - 421 for a Host that is not served, for more than one Host, and for
    ///   none on HTTP/1.1 (HTTP/1.0 may send none);
    /// - 403 for `Sec-Fetch-Site: cross-site`, and for an Origin (any of them)
    ///   whose host and port are not served ("null" included).
    std::optional<SiteRefusal> refusal(const HttpRequest& request) const;

    /// The names, as compared (lower case).
    const std::vector<std::string>& names() const { return names_; }

private:
    std::optional<SiteRefusal> hostRefusal(const HttpRequest& request) const;
    std::optional<SiteRefusal> siteRefusal(const HttpRequest& request) const;

    std::vector<std::string> names_;
    std::atomic<int> port_{0};
};

/// Forbids every page to frame `response`: `X-Frame-Options: DENY`, and
/// `frame-ancestors 'none'` in its Content-Security-Policy (added to the
/// policy it has, or as the policy when it has none). A response that says
/// so already is left as it is.
void forbidFraming(HttpResponse& response);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SERVEDNAMES_
