// -*- C++ -*-
#ifndef TOLV_SERVLET_AUTHENTICATION_
#define TOLV_SERVLET_AUTHENTICATION_

#include "http/HttpMessage.h"
#include "access/Users.h"
#include "access/UsersHolder.h"

#include <optional>
#include <string>

namespace vrk {
namespace servlet {

/// The check every request passes before anything else answers it (the
/// producer operations, the web pages, the JSON and the metrics alike).
///
/// With `users`, a request must carry the HTTP Basic credentials of one of
/// them: then `user` is set to that user's name and nothing is returned. Any
/// other request gets the answer to send instead: 401 with
/// `WWW-Authenticate: Basic realm="tolv"` and an exception document. Without
/// users (null) every request passes with no user.
///
/// Each wrong name or password counts as a failure of the request's client
/// address (Users::failures()); an address over its bound (LoginLimits) is
/// answered 429 with Retry-After (the seconds it is still refused) before
/// any password is checked, its right credentials too. A check that finds
/// no free hash (Users::hashSlots()) is answered 503 with Retry-After: 1,
/// and counts as no failure. A missing or malformed header counts as none
/// either: it costs no hash.
std::optional<HttpResponse> authenticate(const Users* users, const HttpRequest& request,
                                         std::string& user);
/// The same against the users `users` holds at the time of the call.
std::optional<HttpResponse> authenticate(const UsersHolder& users, const HttpRequest& request,
                                         std::string& user);

/// True for an address only this host reaches: 127.0.0.0/8, ::1, "localhost".
bool isLoopback(const std::string& host);

/// Throws std::runtime_error, saying why, when a servlet without users would
/// listen on `host` that other hosts reach and `insecureListen` was not given.
void checkExposure(const std::string& host, bool usersOn, bool insecureListen);

/// The start-up words on who may use the servlet: "users on (N from FILE)",
/// or that users are off and who can then reach it.
std::string accessDescription(const Users* users, const std::string& usersFile,
                              const std::string& host);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_AUTHENTICATION_
