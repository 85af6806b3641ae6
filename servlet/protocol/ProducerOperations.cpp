/*
 * Adapts HTTP requests to Service calls. serves() accepts a path of exactly one segment under the
 * prefix; operator() strips that prefix, parses the raw query and turns the Reply into an
 * HttpResponse. It does not check the path itself, so serves() must have accepted it first.
 */
#include "protocol/ProducerOperations.h"

#include "reply/Reply.h"

#include <info/MsgCat>

namespace vrk {
namespace servlet {

namespace {

HttpResponse responseOf(Reply reply) {
    HttpResponse response;
    response.status = reply.status;
    response.body = std::move(reply.body);
    return response;
}

} // namespace

ProducerOperations::ProducerOperations(Service& service, std::string prefix,
                                       const UsersHolder* users)
    : service_(service), users_(users), prefix_(std::move(prefix) + "/") {}

bool ProducerOperations::serves(const std::string& path) const {
    // With the prefix "/p", prefix_ is "/p/": "/p/insert" passes, "/p/" is too short, and "/p/a/b"
    // has a further slash.
    return path.size() > prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0 &&
           path.find('/', prefix_.size()) == std::string::npos;
}

HttpResponse ProducerOperations::operator()(const HttpRequest& request) const {
    Caller caller{request.user, true};
    if (users_) {
        // Holding the shared_ptr keeps this set of users alive while `user` points into it. A name
        // it does not contain gets no right to declare.
        const std::shared_ptr<const Users> current = users_->current();
        const User* user = current->find(request.user);
        caller.mayDeclare = user && user->mayDeclare;
    }
    return responseOf(
        service_.handle(request.path.substr(prefix_.size()), parseQuery(request.query), caller));
}

HttpResponse exceptionResponse(int status, const std::string& message) {
    return responseOf({status, exceptionReply(ServletError("ServletException", message))});
}

HttpResponse unknownPath(const HttpRequest& request) {
    return exceptionResponse(404, info::MsgCat::MSG1 + request.path);
}

} // namespace servlet
} // namespace vrk
