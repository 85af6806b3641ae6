// -*- C++ -*-
// Calls of a tolv-servlet with --users as one of its users: the JSON of the web side and the
// producer operations, over HTTP Basic on loopback.
#ifndef TOLV_TESTS_SERVLET_SERVLETUSERS_H_
#define TOLV_TESTS_SERVLET_SERVLETUSERS_H_

#include "ServletProcess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tolv::test {

using Json = nlohmann::json;

struct Answer {
    int status = 0; // 0: no answer
    Json body;      // the JSON answered, or null
};

// `client` bounded in time and sending the credentials of `user` with `password`.
inline httplib::Client clientAs(const ServletProcess& servlet, const std::string& user,
                                const std::string& password) {
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    client.set_basic_auth(user, password);
    return client;
}

// A GET of `path` (with its query) on the web side as `user`.
inline Answer getAs(const ServletProcess& servlet, const std::string& user,
                    const std::string& password, const std::string& path) {
    httplib::Client client = clientAs(servlet, user, password);
    const auto result = client.Get(path, {{"Connection", "close"}});
    if (!result)
        return {};
    return {result->status, Json::parse(result->body, nullptr, false)};
}

// A producer operation as `user`; its reply document.
inline ParsedReply operationAs(const ServletProcess& servlet, const std::string& user,
                               const std::string& password, const std::string& operation,
                               const httplib::Params& params) {
    httplib::Client client = clientAs(servlet, user, password);
    const auto result =
        client.Get(servlet.prefix() + "/" + operation, params, {{"Connection", "close"}});
    EXPECT_TRUE(result) << operation << " as " << user << " got no answer";
    return result ? parseReply(result->body) : ParsedReply{};
}

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_SERVLETUSERS_H_
