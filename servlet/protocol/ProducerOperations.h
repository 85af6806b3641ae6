// -*- C++ -*-
#ifndef TOLV_SERVLET_PRODUCEROPERATIONS_
#define TOLV_SERVLET_PRODUCEROPERATIONS_

#include "http/HttpMessage.h"
#include "protocol/Service.h"
#include "access/UsersHolder.h"

#include <string>

namespace vrk {
namespace servlet {

/// The producer operations over HTTP: a GET of `<prefix>/<operation>?<query>`
/// runs that operation of the Service with the query's parameters (decoded
/// here, from the raw query, so that a repeated name=value pair stays two
/// pairs) and answers its reply document with its status.
class ProducerOperations {
public:
    /// With `users` (null: users off), each request runs as its
    /// HttpRequest::user, with that user's right to declare tables in the
    /// users `users` holds when the request is answered.
    ProducerOperations(Service& service, std::string prefix, const UsersHolder* users);

    /// True for a path `<prefix>/<one segment>`.
    bool serves(const std::string& path) const;

    HttpResponse operator()(const HttpRequest& request) const;

private:
    Service& service_;
    const UsersHolder* users_;
    const std::string prefix_; // with its trailing "/"
};

/// An exception document of one level ("ServletException", `message`) sent
/// with `status`.
HttpResponse exceptionResponse(int status, const std::string& message);

/// The answer to a path that names nothing: 404 with the exception document
/// "Unrecognised Servlet Path: <path>".
HttpResponse unknownPath(const HttpRequest& request);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_PRODUCEROPERATIONS_
