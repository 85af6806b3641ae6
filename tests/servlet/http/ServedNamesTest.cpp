// ServedNames in-process: which Host values are served, which requests a
// browser marks as another site's, and the headers that forbid framing.
#include "http/ServedNames.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the request by hand, without a socket or a server. Method and path are fixed because the
// cases differ in their headers and HTTP version alone; an empty version stands for one that is
// unknown.
HttpRequest request(const Headers& headers, const std::string& version = "1.1") {
    HttpRequest out;
    out.method = "GET";
    out.version = version;
    out.path = "/tolv/getStatus";
    out.headers = headers;
    return out;
}

TEST(ServedNames, TheDefaultsAreTheListenAddressAndLocalhostWithAndWithoutThePort) {
    EXPECT_EQ(ServedNames::defaults("127.0.0.1"),
              (std::vector<std::string>{"127.0.0.1", "localhost"}));
    // An IPv6 listen address gets brackets, the form it has in a Host header, so "::1" becomes
    // "[::1]".
    EXPECT_EQ(ServedNames::defaults("::1"), (std::vector<std::string>{"[::1]", "localhost"}));
    ServedNames v4({}, "127.0.0.1");
    ServedNames v6({}, "::1");
    ServedNames named({"Tolv.Example", "proxy.example:8443"}, "127.0.0.1");
    // The loop goes over pointers because an initializer list of the objects would hold copies,
    // and setPort() would then leave the originals without a port.
    for (ServedNames* names : {&v4, &v6, &named})
        names->setPort(8080);
    struct Case {
        // A reference, so the three objects above must outlive the table; a case sees the port
        // they were given.
        const ServedNames& names;
        std::string host;
        bool served;
    };
    const std::vector<Case> cases = {
        {v4, "127.0.0.1:8080", true},
        {v4, "127.0.0.1", true},
        {v4, "localhost:8080", true},
        {v4, "LocalHost", true},
        {v4, "localhost:8081", false}, // another port
        {v4, "127.0.0.1:", false},
        {v4, "127.0.0.1:08080", false},
        {v4, "localhost.", false}, // another name to a resolver's search list
        {v4, "attacker.example:8080", false},
        {v4, "127.0.0.1.attacker.example", false},
        {v4, "user@127.0.0.1:8080", false},
        {v4, "", false},
        {v4, "[::1]:8080", false},
        {v6, "[::1]:8080", true},
        {v6, "[::1]", true},
        {v6, "::1", false}, // not the Host form of an IPv6 address
        {v6, "localhost:8080", true},
        {named, "tolv.example:8080", true},
        {named, "TOLV.EXAMPLE", true},
        {named, "proxy.example:8443", true},
        {named, "proxy.example:8080", false}, // its port is the one named
        {named, "127.0.0.1:8080", false},     // names given replace the defaults
        {named, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.names.serves(c.host), c.served);
    }
}

TEST(ServedNames, UntilThePortIsKnownOnlyNamesWithoutItAreServed) {
    ServedNames names({}, "127.0.0.1");
    EXPECT_FALSE(names.serves("127.0.0.1:0"));
    EXPECT_TRUE(names.serves("127.0.0.1"));
    names.setPort(1234);
    EXPECT_TRUE(names.serves("127.0.0.1:1234"));
}

TEST(ServedNames, RefusesMisdirectedAndCrossSiteRequests) {
    ServedNames names({}, "127.0.0.1");
    names.setPort(8080);
    // The valid Host that most cases share, so that what they add to it decides the outcome.
    const std::pair<std::string, std::string> host{"Host", "127.0.0.1:8080"};
    struct Case {
        std::string name;
        HttpRequest request;
        int status; // 0: served
    };
    const std::vector<Case> cases = {
        {"the producer API's request", request({host}), 0},
        {"no Host on HTTP/1.0", request({}, "1.0"), 0},
        {"a navigation typed in", request({host, {"Sec-Fetch-Site", "none"}}), 0},
        {"the pages' own fetch",
         request({host, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}}),
         0},
        {"an Origin of another served name", request({host, {"Origin", "http://localhost:8080"}}),
         0},
        {"a link from another site of this host", request({host, {"Sec-Fetch-Site", "same-site"}}),
         0},
        {"no Host on HTTP/1.1", request({}), 421},
        {"no Host, version unknown", request({}, ""), 421},
        {"a rebound name", request({{"Host", "attacker.example:8080"}}), 421},
        {"a rebound name on HTTP/1.0", request({{"Host", "attacker.example"}}, "1.0"), 421},
        {"two Hosts", request({host, {"host", "attacker.example"}}), 421},
        {"a rebound name, same-origin to the attacker",
         request({{"Host", "attacker.example:8080"}, {"Sec-Fetch-Site", "same-origin"}}), 421},
        {"an image of another site", request({host, {"Sec-Fetch-Site", "cross-site"}}), 403},
        {"cross-site in capitals", request({host, {"sec-fetch-site", "Cross-Site"}}), 403},
        {"a form of another site", request({host, {"Origin", "http://attacker.example"}}), 403},
        {"a sandboxed frame", request({host, {"Origin", "null"}}), 403},
        {"another port of this host", request({host, {"Origin", "http://127.0.0.1:9999"}}), 403},
        {"a served name as a prefix",
         request({host, {"Origin", "http://127.0.0.1:8080.attacker.example"}}), 403},
        {"an Origin without a scheme", request({host, {"Origin", "127.0.0.1:8080"}}), 403},
        {"a second Origin of another site",
         request(
             {host, {"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://attacker.example"}}),
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = names.refusal(c.request);
        // An empty result means the request is served, which the table writes as 0.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
        if (refusal) {
            // Each refusal must also carry a text.
            EXPECT_FALSE(refusal->reason.empty());
        }
    }
}

TEST(ServedNames, NamesOfOtherFormsAreInvalid) {
    // Host names in either case, bracketed IPv6 and IPv4 addresses are accepted, with or without a
    // port.
    for (const char* name :
         {"tolv.example", "TOLV-1.example", "[::1]", "[::1]:8443", "10.0.0.1:80"})
        EXPECT_FALSE(ServedNames::invalid(name)) << name;
    // Empty names, spaces, slashes, user parts and line breaks are rejected. The 256 letters are
    // all valid characters, so that case can fail on its length alone. The names are built as
    // std::string to make that long one from a count.
    for (const std::string& name :
         {std::string(), std::string("a b"), std::string("a/b"), std::string("user@host"),
          std::string("h\r\nX: y"), std::string(256, 'a')})
        EXPECT_TRUE(ServedNames::invalid(name)) << name;
}

// Joins the values of every header with this exact name by "|", so a header added twice reads
// "DENY|DENY" and fails the comparison, where a lookup of the first one would hide it. A header
// that is absent gives "".
std::string header(const HttpResponse& response, const std::string& name) {
    std::string values;
    for (const auto& [field, value] : response.headers) {
        if (field == name)
            values += (values.empty() ? "" : "|") + value;
    }
    return values;
}

TEST(ForbidFraming, AddsTheHeadersOnceAndMergesThePolicy) {
    struct Case {
        std::string name;
        Headers headers;
        std::string policy, frameOptions;
    };
    // An existing policy is kept and the new directive is joined to it with "; " in the same
    // header, not sent as a second one. The last case starts out with the finished headers, so
    // there even the first call must change nothing.
    const std::vector<Case> cases = {
        {"a reply document", {}, "frame-ancestors 'none'", "DENY"},
        {"a page's policy",
         {{"Content-Security-Policy", "default-src 'self'"}},
         "default-src 'self'; frame-ancestors 'none'",
         "DENY"},
        {"a policy naming frame-ancestors already",
         {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
          {"X-Frame-Options", "DENY"}},
         "default-src 'self'; frame-ancestors 'none'",
         "DENY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        response.headers = c.headers;
        forbidFraming(response);
        forbidFraming(response); // twice: nothing more
        // Compared after the second call, so a directive or header repeated by either call shows
        // up here.
        EXPECT_EQ(header(response, "Content-Security-Policy"), c.policy);
        EXPECT_EQ(header(response, "X-Frame-Options"), c.frameOptions);
    }
}

} // namespace
} // namespace vrk::servlet
