// HTTP Basic authentication against the users file, and the guard that keeps
// a servlet without users on loopback.
#include "access/Authentication.h"

#include "reply/Reply.h"

#include <arpa/inet.h>

namespace vrk {
namespace servlet {

namespace {

// A 401 carries a WWW-Authenticate challenge; it is what makes a browser ask for a name and
// password.
HttpResponse unauthorized(const std::string& reason) {
    HttpResponse response;
    response.status = 401;
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tolv\"");
    response.body = exceptionReply(ServletError("AuthenticationException", reason));
    return response;
}

// For 429 and 503, where asking again for a password would not help: no challenge is sent, only
// the wait in whole seconds.
HttpResponse refusedFor(int status, std::chrono::seconds retryAfter, const std::string& reason) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Retry-After", std::to_string(retryAfter.count()));
    response.body = exceptionReply(ServletError("AuthenticationException", reason));
    return response;
}

} // namespace

std::optional<HttpResponse> authenticate(const Users* users, const HttpRequest& request,
                                         std::string& user) {
    // Cleared before any return, so a name left from an earlier call cannot outlive a refusal or a
    // pass without users.
    user.clear();
    if (!users)
        return std::nullopt;
    const std::string* header = request.header("Authorization");
    if (!header)
        return unauthorized("a user name and password are required (HTTP Basic)");
    const auto credentials = basicCredentials(*header);
    if (!credentials)
        return unauthorized("the Authorization header is not HTTP Basic credentials");
    // Read once, so the refusal, the start of the check and a failure are all dated from the same
    // instant, before the hash runs.
    const auto now = FailureLimiter::Clock::now();
    if (const auto wait = users->failures().refusedFor(request.remoteAddress, now)) {
        return refusedFor(429, *wait, "too many failed logins from this address; retry after " +
                                          std::to_string(wait->count()) + " s");
    }
    // A check that hashes counts against the address's failed logins while it runs.
    const bool remembered = users->remembers(credentials->first, credentials->second);
    const std::optional<FailureLimiter::Check> counted =
        remembered ? std::nullopt : users->failures().begin(request.remoteAddress, now);
    // An empty `counted` alone is no refusal: a remembered pair leaves it empty too, because it
    // never asked for a place.
    if (!remembered && !counted) {
        return refusedFor(503, std::chrono::seconds(1),
                          "too many password checks from this address at once; retry in a second");
    }
    const Users::Verdict verdict = users->check(credentials->first, credentials->second);
    // Tested before the user, because a check that found no free hash says nothing about the
    // password and must not count as a failed login.
    if (verdict.busy) {
        return refusedFor(503, std::chrono::seconds(1),
                          "too many password checks at once; retry in a second");
    }
    // One message covers both cases, so the reply does not tell which names exist.
    if (!verdict.user) {
        users->failures().failed(request.remoteAddress, now);
        return unauthorized("unknown user or wrong password");
    }
    user = verdict.user->name;
    return std::nullopt;
}

std::optional<HttpResponse> authenticate(const UsersHolder& users, const HttpRequest& request,
                                         std::string& user) {
    // The local shared_ptr keeps these users alive until the check ends, even if the holder takes
    // new ones meanwhile.
    const std::shared_ptr<const Users> current = users.current();
    return authenticate(current.get(), request, user);
}

bool isLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    // No name is resolved, so any other name, or an empty host, counts as not loopback.
    return host == "localhost";
}

void checkExposure(const std::string& host, bool usersOn, bool insecureListen) {
    if (usersOn || insecureListen || isLoopback(host))
        return;
    throw std::runtime_error("without --users the servlet serves only loopback addresses, not " +
                             host + ": anyone who reaches it could act on every producer "
                             "(give --users FILE, or --insecure-listen to serve it all the same)");
}

std::string accessDescription(const Users* users, const std::string& usersFile,
                              const std::string& host) {
    if (users)
        return "users on (" + std::to_string(users->size()) + " from " + usersFile + ")";
    if (isLoopback(host))
        return "users off (loopback only: every local client may act on every producer)";
    // The words rely on checkExposure() having let this host through, since the flag itself is not
    // passed in here.
    return "users off and --insecure-listen: every client that reaches " + host +
           " may act on every producer";
}

} // namespace servlet
} // namespace vrk
