// A servlet on a shared network: users, HTTPS, other users' producers, and the
// guard that keeps a servlet without users on loopback. Real tolv-servlet
// processes on 127.0.0.1, called over HTTPS with libcurl.
#include "ServletProcess.h"
#include "TestDatabase.h"

#include <curl/curl.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <regex>

namespace tolv::test {
namespace {

// Runs a shell command; its exit status (-1 when it did not exit).
int run(const std::string& command) {
    // A command ended by a signal has no exit status, so it gives -1, which differs from every
    // real one (0 to 255).
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Header fields stay empty when the answer did not carry them, so comparing with an expected text
// also checks that the header was there.
struct CurlReply {
    long status = 0; // 0: no HTTP answer
    std::string body;
    std::string authenticate; // the WWW-Authenticate header
    std::string retryAfter;   // the Retry-After header
    std::string frameOptions; // the X-Frame-Options header
};

// libcurl may hand over a body in several pieces, so each one is appended. Returning anything but
// the number of bytes given would make it abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once for each header line, with the line end still on it. For a line of
// "Retry-After: 290" the name takes 13 characters and the carriage return is at 16, so substr(13,
// 3) gives 290. The match depends on upper and lower case.
size_t readHeader(char* data, size_t size, size_t count, void* out) {
    const std::string line(data, size * count);
    CurlReply& reply = *static_cast<CurlReply*>(out);
    for (const auto& [name, value] :
         {std::make_pair(std::string("WWW-Authenticate: "), &reply.authenticate),
          std::make_pair(std::string("Retry-After: "), &reply.retryAfter),
          std::make_pair(std::string("X-Frame-Options: "), &reply.frameOptions)}) {
        if (line.compare(0, name.size(), name) == 0)
            *value = line.substr(name.size(), line.find('\r') - name.size());
    }
    return size * count;
}

// One GET of <url>/<operation>?<params> with `credentials` ("user:password",
// or "" for none), trusting only the certificate `caFile`, from the local
// address `source` (a loopback address) when one is given.
CurlReply get(const std::string& url, const std::string& operation, const Params& params,
              const std::string& credentials, const std::string& caFile,
              const std::string& source = "") {
    // The deleter frees the handle on every way out of the function, and with it the connection:
    // no connection is reused from one call to the next.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    // An operation may begin with ../ to leave the servlet's prefix. libcurl resolves such
    // segments before it sends the request, so /tolv/../api/v1/producers is asked for as
    // /api/v1/producers.
    std::string target = url + "/" + operation;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Values are escaped because predicates and SQL contain spaces, quotes and equals signs;
        // names go in as they are. An empty value passes length 0, for which libcurl measures the
        // string itself and returns an empty one. The result belongs to libcurl and has to go back
        // through curl_free.
        char* value = curl_easy_escape(curl.get(), params[i].second.data(),
                                       static_cast<int>(params[i].second.size()));
        target += (i == 0 ? "?" : "&") + params[i].first + "=" + value;
        curl_free(value);
    }
    CurlReply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
    // Bounds the whole transfer to 10 s, so a servlet that never answers gives status 0 and does
    // not hang the test.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    const std::string interface = "host!" + source;
    if (!source.empty())
        curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, interface.c_str());
    // With Basic set explicitly, libcurl sends the credentials in the first request and does not
    // wait for a 401.
    if (!credentials.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.c_str());
    }
    // A refused connection, a failed handshake and a timeout all leave status at 0, which the
    // tests read as no answer.
    if (curl_easy_perform(curl.get()) == CURLE_OK)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Each test gets its own servlet with TLS and three users, once on every backend. Failed logins
// counted in one test therefore do not carry over into another.
class SecureServletTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null"),
                  0);
        // What follows a user's line sets the rights: alice may declare tables, bob has no extra
        // right and carol is an admin. The first line is a comment, which the servlet has to skip.
        dir.write("users", "# the team\n" + usersLine("alice", "alice's pw", dir) +
                               ":declare\n" + usersLine("bob", "b0b", dir) + "\n" +
                               usersLine("carol", "c4rol", dir) + ":admin\n");
        // Started last, because the users file, the certificate and the key named here must exist
        // by then.
        servlet = std::make_unique<ServletProcess>(std::vector<std::string>{
            "--db", database.location(), "--users", dir.file("users"), "--tls-cert",
            dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
        ASSERT_TRUE(servlet->started());
    }

    // One request to the servlet under test as the given user, trusting only this test's
    // certificate. An empty string sends no credentials at all.
    CurlReply as(const std::string& credentials, const std::string& operation,
                 const Params& params, const std::string& source = "") {
        return get(servlet->url(), operation, params, credentials, dir.file("cert.pem"), source);
    }

    // database needs dir, and the servlet needs both, so it is declared last and destroyed first:
    // the process has ended before its database and files are removed.
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::unique_ptr<ServletProcess> servlet;
};

TEST_P(SecureServletTest, ServesHttpsOnlyAndOnlyToItsUsers) {
    // rfind with position 0 tests for a prefix: the printed URL must begin with https.
    EXPECT_EQ(servlet->url().rfind("https://127.0.0.1:", 0), 0u);
    const Params status = {{"producerId", "1"}};
    // No credentials, a wrong password, an unknown user with a real password, an empty password
    // and another user's password. The answer is the same for all five, so it does not reveal
    // whether the user exists.
    for (const std::string& credentials :
         {std::string(), std::string("alice:wrong"), std::string("mallory:alice's pw"),
          std::string("alice:"), std::string("bob:alice's pw")}) {
        SCOPED_TRACE(credentials);
        const CurlReply reply = as(credentials, "getStatus", status);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.authenticate, "Basic realm=\"tolv\"");
        EXPECT_EQ(reply.frameOptions, "DENY");
        EXPECT_EQ(parseReply(reply.body).types, std::vector<std::string>{"AuthenticationException"});
    }
    // Every path needs a user, not only the operations.
    EXPECT_EQ(as("", "../index.html", {}).status, 401);
    // A 400 shows that the login passed and the request reached the lookup of producer 1. At most
    // six failed logins come before it from this address; ten would turn it into a 429, so new
    // cases in the list above use up that margin.
    EXPECT_EQ(as("alice:alice's pw", "getStatus", status).status, 400); // unknown producer

    // Plain HTTP on the same port gets no answer: no password crosses in the clear.
    httplib::Client plain("127.0.0.1", servlet->port());
    // The servlet may just wait for a handshake that never comes; after 5 s without data the
    // client gives up. The result is false only when no HTTP response arrived, so even an error
    // page would fail the check.
    plain.set_read_timeout(5, 0);
    EXPECT_FALSE(plain.Get((servlet->prefix() + "/getStatus?producerId=1").c_str()));
}

TEST_P(SecureServletTest, AnotherUserCanNeitherTouchAProducerNorDeclareTables) {
    // alice holds user and password together, while bob holds the password alone, which is why the
    // calls below put "bob:" in front of it.
    const std::string alice = "alice:alice's pw", bob = "b0b";
    // Giving a tableDesc declares the table along with the producer, which alice may do.
    const CurlReply registered =
        as(alice, "CircularBufferProducer",
           {{"tableName", "aliceJobs"}, {"predicate", ""}, {"flags", "0"},
            {"terminationInterval", "600000"}, {"tableDesc", "n INTEGER"}});
    ASSERT_EQ(registered.status, 200) << registered.body;
    const std::string id = parseReply(registered.body).first();
    // 50 rows stay below the buffer of 100 checked later, so no trimming can hide a change in the
    // count.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(as(alice, "insert",
                     {{"producerId", id}, {"insert", "INSERT into aliceJobs VALUES (" +
                                                         std::to_string(i) + ")"}})
                      .status,
                  200);
    }
    // Each of the first four would leave a trace in the status checked below: a buffer of 1 would
    // trim 50 rows to 1, an interval of 1 would let the producer expire, destroy would remove it
    // and the insert would make 51 rows. The other three only read, and are refused just the same.
    const std::vector<std::pair<std::string, Params>> attacks = {
        {"setBufferSize", {{"producerId", id}, {"bufferSize", "1"}}},
        {"setTerminationInterval", {{"producerId", id}, {"terminationInterval", "1"}}},
        {"destroy", {{"producerId", id}}},
        {"insert", {{"producerId", id}, {"insert", "INSERT into aliceJobs VALUES (-1)"}}},
        {"execute", {{"producerId", id}, {"select", "SELECT count(*) FROM aliceJobs"}}},
        {"getStatus", {{"producerId", id}}},
        {"getBufferSize", {{"producerId", id}}},
    };
    for (const auto& [operation, params] : attacks) {
        SCOPED_TRACE(operation);
        const CurlReply reply = as("bob:" + bob, operation, params);
        EXPECT_EQ(reply.status, 403);
        const ParsedReply parsed = parseReply(reply.body);
        ASSERT_TRUE(parsed.isException);
        EXPECT_EQ(parsed.messages.back(), "producer " + id + " belongs to another user than bob");
    }
    // The table does not exist yet, so registering a producer for it would declare it. On a table
    // that is already declared, bob may register producers, as the next test does.
    const CurlReply declared =
        as("bob:" + bob, "CircularBufferProducer",
           {{"tableName", "bobJobs"}, {"predicate", ""}, {"flags", "0"},
            {"terminationInterval", "600000"}, {"tableDesc", "n INTEGER"}});
    EXPECT_EQ(declared.status, 403);
    EXPECT_EQ(parseReply(declared.body).messages.back(),
              "user bob may not declare tables (bobJobs is not declared)");

    // The victim's producer is as it was: 50 rows, buffer 100, its interval.
    const ParsedReply status = parseReply(as(alice, "getStatus", {{"producerId", id}}).body);
    ASSERT_EQ(status.rows.size(), 1u);
    EXPECT_EQ(status.rows[0][5], "600000");
    EXPECT_EQ(status.rows[0][6], "100");
    EXPECT_EQ(status.rows[0][7], "50");
    // Nor can its owner read the servlet's own tables (every predicate is there).
    const ParsedReply bookkeeping = parseReply(
        as(alice, "execute", {{"producerId", id}, {"select", "SELECT predicate FROM tolv_producer"}})
            .body);
    // Being the owner of the producer named in the request does not open tolv_producer, where the
    // predicates of all users are kept.
    EXPECT_TRUE(bookkeeping.isException);
}

TEST_P(SecureServletTest, EachUserSeesTheirOwnProducersAndAnAdminSeesAll) {
    // Registers a producer whose predicate carries the first three letters of the user, so alice's
    // contains secret-of-ali and bob's secret-of-bob. That gives the test a text to search for in
    // a listing meant for somebody else.
    const auto registered = [&](const std::string& credentials) {
        const CurlReply reply = as(credentials, "CircularBufferProducer",
                                   {{"tableName", "quibJobExOutMessage"},
                                    {"predicate", "WHERE (quibJobId='secret-of-" +
                                                      credentials.substr(0, 3) + "')"},
                                    {"flags", "0"}, {"terminationInterval", "600000"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parseReply(reply.body).first();
    };
    const std::string aliceId = registered("alice:alice's pw");
    const std::string bobId = registered("bob:b0b");
    // The comma after the id belongs to the search text: without it, looking for id 1 would also
    // find 12.
    const auto lists = [&](const std::string& credentials, const std::string& id) {
        const CurlReply reply = as(credentials, "../api/v1/producers", {});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.body.find("\"id\":" + id + ",") != std::string::npos;
    };
    struct Case {
        std::string credentials;
        bool seesAlice, seesBob;
    };
    // alice and bob must each see their own producer and miss the other's, while carol, who
    // registered none, sees both.
    for (const Case& c : {Case{"alice:alice's pw", true, false}, Case{"bob:b0b", false, true},
                          Case{"carol:c4rol", true, true}}) {
        SCOPED_TRACE(c.credentials);
        EXPECT_EQ(lists(c.credentials, aliceId), c.seesAlice);
        EXPECT_EQ(lists(c.credentials, bobId), c.seesBob);
    }
    // The predicate of another user's producer is not shown either.
    EXPECT_EQ(as("bob:b0b", "../api/v1/producers", {}).body.find("secret-of-ali"),
              std::string::npos);
}

TEST_P(SecureServletTest, TenFailedLoginsFromAnAddressShutItOutAndNoOther) {
    const Params status = {{"producerId", "1"}};
    // The attempts run in this order and the count builds up over them. Eight failures are
    // followed by a good login, which is let in but does not reset the count, so two more failures
    // make ten. From then on even correct passwords get 429.
    const std::vector<std::pair<std::string, long>> attempts = {
        {"alice:wrong", 401}, {"mallory:x", 401}, {"bob:alice's pw", 401}, {"alice:", 401},
        {"nobody:", 401},     {"alice:wrong2", 401}, {"x:y", 401},       {"bob:b0", 401},
        {"alice:alice's pw", 400}, // 8 failures: still let in (unknown producer)
        {"alice:wrong", 401}, {"alice:wrong", 401}, // the 10th
        {"alice:alice's pw", 429}, {"bob:b0b", 429},
    };
    for (const auto& [credentials, expected] : attempts) {
        SCOPED_TRACE(credentials);
        const CurlReply reply = as(credentials, "getStatus", status);
        EXPECT_EQ(reply.status, expected);
        if (expected == 429) {
            // A missing header reads as 0 and fails here too. The value is in seconds, so the
            // address stays out for more than 200 of them.
            EXPECT_GT(std::atoi(reply.retryAfter.c_str()), 200) << reply.retryAfter;
            EXPECT_EQ(reply.frameOptions, "DENY");
            EXPECT_EQ(parseReply(reply.body).types,
                      std::vector<std::string>{"AuthenticationException"});
        }
    }
    // Another address of this host is let in.
    EXPECT_EQ(as("bob:b0b", "getStatus", status, "127.0.0.2").status, 400);
    // The second address is still checked as usual: a wrong password there gives 401, not 429.
    EXPECT_EQ(as("bob:wrong", "getStatus", status, "127.0.0.2").status, 401);
}

// Runs every test of the fixture once for each backend and names it after that backend.
INSTANTIATE_TEST_SUITE_P(Stores, SecureServletTest, ::testing::ValuesIn(allBackends), backendName);

// Over HTTPS the head follows the handshake and cannot be seen before it is read: beyond the 16
// connections of an address that have shaken hands but not sent their whole head, a further one
// of that address is closed at once, even with a first byte sent, while other addresses are
// served.
TEST(ServletTls, BeyondTheCapOfPendingHeadsAConnectionOfTheAddressIsClosedAtOnce) {
    WorkDir dir;
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                  dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null"),
              0);
    // Without --users no credentials are needed, so the requests at the end of this test send
    // none.
    ServletProcess servlet({"--db", ":memory:", "--tls-cert", dir.file("cert.pem"), "--tls-key",
                            dir.file("key.pem")});
    ASSERT_TRUE(servlet.started());
    using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
    // The handles hold the connections open until the test ends. The last two requests depend on
    // that: while they live, the address stays at its cap.
    std::vector<Handle> stalled;
    for (int i = 0; i < 40; ++i) {
        // The handshake and the first byte of a request, no more.
        stalled.emplace_back(curl_easy_init(), &curl_easy_cleanup);
        CURL* curl = stalled.back().get();
        curl_easy_setopt(curl, CURLOPT_URL, servlet.url().c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, dir.file("cert.pem").c_str());
        // CONNECT_ONLY makes curl_easy_perform stop after the TLS handshake without sending a
        // request. The connection can then be used by hand with curl_easy_send and curl_easy_recv.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
        std::size_t sent = 0;
        // The byte G begins a GET that is never finished, so the servlet keeps waiting for the
        // rest of the head.
        ASSERT_EQ(curl_easy_send(curl, "G", 1, &sent), CURLE_OK);
    }
    // Gives the servlet time to close the surplus connections and the closes time to arrive before
    // they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int closed = 0;
    for (const Handle& curl : stalled) {
        char byte;
        std::size_t got = 0;
        // CURLE_AGAIN means the connection is open with nothing to read, which is how a connection
        // still waiting for its head looks. Any other result is an end or an error and counts as
        // closed.
        closed += curl_easy_recv(curl.get(), &byte, 1, &got) != CURLE_AGAIN;
    }
    // With 40 connections and 16 allowed to wait, at least 24 must have been closed.
    EXPECT_GE(closed, 40 - 16);
    const Params status = {{"producerId", "1"}};
    EXPECT_EQ(get(servlet.url(), "getStatus", status, "", dir.file("cert.pem"), "127.0.0.2").status,
              400); // served: an unknown producer
    // The same request from the address that holds the waiting connections gets no HTTP answer at
    // all, hence 0 and not an error status.
    EXPECT_EQ(get(servlet.url(), "getStatus", status, "", dir.file("cert.pem"), "127.0.0.1").status,
              0);
}

// TLS 1.2 offers forward-secret key exchange with authenticated encryption only: static RSA
// key exchange and CBC suites are refused; TLS 1.3 is served.
TEST(ServletTls, Tls12NegotiatesOnlyEcdheWithAeadSuites) {
    WorkDir dir;
    // The key type matters for the cases below: the ECDHE-RSA suites sign with the certificate's
    // key, so they could not be negotiated with a certificate of another type. No subjectAltName
    // is needed, since s_client by default goes on after a certificate it cannot verify.
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                  dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null"),
              0);
    ServletProcess servlet({"--db", ":memory:", "--tls-cert", dir.file("cert.pem"), "--tls-key",
                            dir.file("key.pem")});
    ASSERT_TRUE(servlet.started());
    struct Case {
        const char* offer; // s_client options
        bool accepted;
    };
    // Each refused case offers a single suite, so the handshake can succeed only if the servlet
    // accepts exactly that one. The two AES-GCM cases refused here differ from the accepted ones
    // in the key exchange alone.
    const std::vector<Case> cases = {
        {"-tls1_2 -cipher AES128-SHA", false},                // static RSA, CBC with SHA-1
        {"-tls1_2 -cipher AES256-GCM-SHA384", false},         // static RSA, AEAD
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},      // ECDHE, CBC with SHA-1
        {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false},   // ECDHE, CBC
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false}, // finite-field DHE
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
        {"-tls1_3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        const std::string out = dir.file("s_client.out");
        // Input from /dev/null makes s_client leave once the handshake is done. If it hangs,
        // timeout ends it after 10 s with a status other than 0, which reads as not accepted.
        const int status = run("timeout 10 openssl s_client -connect 127.0.0.1:" +
                               std::to_string(servlet.port()) + " " + c.offer +
                               " </dev/null >" + out + " 2>&1");
        const std::string said = dir.read("s_client.out");
        EXPECT_EQ(status == 0, c.accepted) << said;
        // A second sign beside the exit status: s_client reports the cipher (NONE) after a failed
        // handshake and a line with New, TLS after a good one. Both signs must agree with the
        // expected result.
        EXPECT_EQ(said.find("Cipher is (NONE)") == std::string::npos &&
                      said.find("New, TLS") != std::string::npos,
                  c.accepted)
            << said;
    }
}

// `count` copies of `text`.
std::string repeated(const std::string& text, int count) {
    // Callers put the first term in front themselves, so 400 terms of + are "1" followed by 399
    // copies of "+1". A count of 0 gives an empty string.
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// Queries whose parsing or evaluation recurses once per level, each past twice the depth that
// once ended the servlet on a worker thread's stack: every one gets an answer (a refusal, or rows
// where the database takes it), and the servlet lives on.
class HostileQueryTest : public ::testing::TestWithParam<Backend> {
protected:
    // The servlet is started while the fixture is built, so a test has to check started() before
    // it does anything else. Being declared last, it is also stopped before its database and
    // directory go.
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    ServletProcess servlet{{"--db", database.location()}};
};

TEST_P(HostileQueryTest, DeeplyNestedQueriesAreAnsweredAndTheServletLives) {
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    // 3000 opening and 3000 closing brackets: valid JSON, and 3000 levels deep for a parser that
    // recurses on arrays.
    const std::string nested = repeated("[", 3000) + repeated("]", 3000);
    // The first term is written out and the loop adds 1 to 1997, which makes 1998 terms.
    std::string orTerms = "value='0'";
    for (int i = 1; i < 1998; ++i)
        orTerms += " OR value='" + std::to_string(i) + "'";
    const bool sqlite = GetParam() == Backend::sqlite;
    struct Case {
        const char* name;
        std::string select;
        // False allows either outcome. It is looked at only on SQLite; on PostgreSQL a case may
        // always give rows or a refusal, since several of these functions do not exist there.
        bool refusedOnSqlite; // else rows or a refusal
    };
    const std::vector<Case> cases = {
        {"400 terms of +", "SELECT 1" + repeated("+1", 399), true},
        {"400 terms of ||", "SELECT 'a'" + repeated("||'a'", 399), true},
        {"400 terms of OR", "SELECT 1 WHERE 0" + repeated(" OR 0", 399), true},
        {"400 terms of AND", "SELECT 1 WHERE 1" + repeated(" AND 1", 399), true},
        {"300 arms of UNION ALL", "SELECT 1" + repeated(" UNION ALL SELECT 1", 299), true},
        {"1998 terms of OR on a table",
         "SELECT count(*) FROM quibJobExOutMessage WHERE " + orTerms, true},
        {"json of an array 3000 deep", "SELECT json('" + nested + "')", sqlite},
        {"json_valid", "SELECT json_valid('" + nested + "')", false},
        {"json_type", "SELECT json_type('" + nested + "')", sqlite},
        {"json_extract", "SELECT json_extract('" + nested + "', '$[0]')", sqlite},
        {"->", "SELECT '" + nested + "' -> '$[0]'", sqlite},
        {"json_array_length", "SELECT json_array_length('" + nested + "')", sqlite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = call(servlet, "execute", {{"producerId", std::to_string(id)},
                                                          {"select", c.select}});
        // Only rows or a refusal will do. A 503 or a lost connection, status 0, ends the test
        // here, naming the case through the trace.
        ASSERT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << reply.body;
        const ParsedReply parsed = reply.parsed();
        EXPECT_EQ(parsed.isException, reply.status == 400);
        if (sqlite && c.refusedOnSqlite) {
            EXPECT_EQ(reply.status, 400);
        }
        // Signal 0 delivers nothing and only asks whether the process id exists. That the servlet
        // still works is shown by the next query and by the one after the loop.
        ASSERT_EQ(kill(servlet.pid(), 0), 0);
    }
    // A plain query afterwards shows that the servlet still computes answers: 6*7 must come back
    // as 42.
    const ParsedReply after =
        call(servlet, "execute", {{"producerId", std::to_string(id)}, {"select", "SELECT 6*7"}})
            .parsed();
    EXPECT_EQ(after.first(), "42") << after.allMessages();
}

TEST_P(HostileQueryTest, AtMostFourQueriesRunAtOnceAndOneMoreIsToldToComeBack) {
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    // Each runs into the 2 s bound.
    const std::string slow = GetParam() == Backend::sqlite
                                 ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
                                   "c) SELECT count(*) FROM c"
                                 : "SELECT pg_sleep(10)";
    // Each thread writes only its own element, and the vector keeps its size, so no lock is
    // needed. A client without an HTTP answer leaves a 0.
    std::vector<int> statuses(10, 0);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            statuses[i] = call(servlet, "execute",
                               {{"producerId", std::to_string(id)}, {"select", slow}})
                              .status;
        });
    }
    for (auto& client : clients)
        client.join();
    const auto counted = [&](int status) { return std::count(statuses.begin(), statuses.end(), status); };
    // A query that got a slot is stopped at its bound and answered with 400; one that found no
    // slot gets 503. With all ten arriving together, that is four of the first and six of the
    // second.
    EXPECT_GE(counted(400), 1);
    EXPECT_LE(counted(400), 4);
    // The sum rules out every other outcome, such as a 200 from a query that was never stopped or
    // a 0 from a dropped connection.
    EXPECT_EQ(counted(400) + counted(503), 10);
    // The slots are free again afterwards.
    EXPECT_EQ(call(servlet, "execute", {{"producerId", std::to_string(id)}, {"select", "SELECT 1"}})
                  .status,
              200);
}

INSTANTIATE_TEST_SUITE_P(Stores, HostileQueryTest, ::testing::ValuesIn(allBackends), backendName);

// What a raw exchange answered: its status, its head and its body.
struct RawAnswer {
    int status = 0;
    std::string head, body;
};

// Sends a GET written by hand, which lets a test leave out Host, send it twice or break the
// request line, as an HTTP client library would not. Each line in headers must bring its own line
// end; the empty line that closes the head is added here.
RawAnswer rawGet(int port, const std::string& target, const std::string& headers,
                 const std::string& version = "HTTP/1.1") {
    using namespace std::chrono_literals;
    const std::string answer =
        rawExchange(port, "GET " + target + " " + version + "\r\n" + headers + "\r\n", 5s);
    RawAnswer out;
    // "HTTP/1.1 " is 9 characters long, so atoi starts at the code and stops at the space after
    // it: "HTTP/1.1 421 ..." gives 421. Any other beginning, or no answer, leaves 0.
    if (answer.rfind("HTTP/1.1 ", 0) == 0)
        out.status = std::atoi(answer.c_str() + 9);
    const auto end = answer.find("\r\n\r\n");
    // Without an empty line end is npos: the head is then the whole answer and the body is empty.
    out.head = answer.substr(0, end);
    out.body = end == std::string::npos ? "" : answer.substr(end + 4);
    return out;
}

// A page in a browser on the servlet's host, of another site or of a name rebound to the
// servlet's address, tries to register, destroy and list producers: it is refused before
// anything runs (421 for the Host, 403 for the site), in the form of the route, and no answer may
// be framed. The producer API's own requests, the servlet's pages and HTTP/1.0 without Host pass.
TEST(ServletSites, APageOfAnotherSiteOrAReboundNameCanNeitherActNorRead) {
    ServletProcess servlet({"--db", ":memory:"});
    ASSERT_TRUE(servlet.started());
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    const std::string port = std::to_string(servlet.port());
    // Carries its own line end, so the cases can simply append further headers to it.
    const std::string served = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string destroy = "/tolv/destroy?producerId=" + std::to_string(id);
    // Everything is in the query string, so a mere GET registers a producer. That is why an image
    // tag on a foreign page is enough to attempt it.
    const std::string registration = "/tolv/CircularBufferProducer?tableName=quibJobExOutMessage"
                                     "&predicate=&flags=0&terminationInterval=600000";
    const std::string status = "/tolv/getStatus?producerId=" + std::to_string(id);
    struct Case {
        std::string name, target, headers;
        int status;
        // Used by one case only; the others leave it out and speak HTTP/1.1.
        std::string version = "HTTP/1.1";
    };
    // Three groups: first a Host that is not served, 421 whatever the other headers say; then a
    // served Host whose Sec-Fetch-Site or Origin names another site, 403; last the requests that
    // must pass both checks. The 400 and 404 at the end show that such errors carry the framing
    // headers too.
    const std::vector<Case> cases = {
        {"DNS rebinding reads the producers", "/api/v1/producers",
         "Host: attacker.example:" + port + "\r\n", 421},
        {"DNS rebinding destroys", destroy, "Host: attacker.example:" + port + "\r\n", 421},
        {"DNS rebinding, same-origin to the attacker", "/api/v1/producers",
         "Host: attacker.example:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", 421},
        {"DNS rebinding on the default port", destroy, "Host: attacker.example\r\n", 421},
        {"a name ending in a dot", destroy, "Host: localhost.:" + port + "\r\n", 421},
        {"a served name as a prefix", destroy, "Host: 127.0.0.1.attacker.example\r\n", 421},
        {"another port", destroy, "Host: 127.0.0.1:1\r\n", 421},
        {"no Host", destroy, "", 421},
        {"a served Host and another one", destroy, served + "Host: attacker.example\r\n", 421},
        {"<img src> of another site registers", registration,
         served + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n", 403},
        {"<img src> of another site destroys", destroy, served + "Sec-Fetch-Site: cross-site\r\n",
         403},
        {"a form of another site", destroy, served + "Origin: http://attacker.example\r\n", 403},
        {"a fetch of another site reads", "/api/v1/producers",
         served + "Origin: https://attacker.example\r\n", 403},
        {"a sandboxed frame", destroy, served + "Origin: null\r\n", 403},
        {"a page on another port of this host", destroy, served + "Origin: http://127.0.0.1:1\r\n",
         403},
        {"the producer API", status, served, 200},
        {"the producer API by localhost", status, "Host: LOCALHOST:" + port + "\r\n", 200},
        {"HTTP/1.0 without Host", status, "", 200, "HTTP/1.0"},
        {"the page typed in", "/", served + "Sec-Fetch-Site: none\r\n", 200},
        {"the page's own fetch", "/api/v1/producers",
         served + "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
        {"a malformed request", "/ x", served, 400},
        {"an unknown path", "/nowhere", served, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer answer = rawGet(servlet.port(), c.target, c.headers, c.version);
        EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
        EXPECT_NE(answer.head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << answer.head;
        // frame-ancestors may be the first directive or follow others, as in "default-src 'self';
        // frame-ancestors 'none'". Excluding the carriage return keeps the match within this one
        // header.
        EXPECT_TRUE(std::regex_search(
            answer.head,
            std::regex("\r\nContent-Security-Policy: ([^\r]*; )?frame-ancestors 'none'")))
            << answer.head;
        // The form of the body matters only for the two refusals. Other answers have been checked
        // for status and headers by now.
        if (c.status != 421 && c.status != 403)
            continue;
        // Under /api/ the refusal is a JSON object with an error member; elsewhere it is the
        // exception reply that clients of the producer API can parse.
        if (c.target.rfind("/api/", 0) == 0) {
            EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
            EXPECT_EQ(answer.body.rfind("{\"error\":\"", 0), 0u) << answer.body;
        } else {
            EXPECT_TRUE(parseReply(answer.body).isException) << answer.body;
        }
    }
    // Nothing was registered nor destroyed: the one producer is still there, and listed alone.
    EXPECT_FALSE(
        call(servlet, "getStatus", {{"producerId", std::to_string(id)}}).parsed().isException);
    const RawAnswer listed = rawGet(servlet.port(), "/api/v1/producers", served);
    EXPECT_NE(listed.body.find("\"id\":" + std::to_string(id) + ","), std::string::npos)
        << listed.body;
    // Looks for a second "id": after the first one. Finding none means that the registration sent
    // with a foreign site's headers added no producer.
    EXPECT_EQ(listed.body.find("\"id\":", listed.body.find("\"id\":") + 1), std::string::npos)
        << listed.body;
}

// With --server-name only the names given are served (alone or with the port), in any case.
TEST(ServletSites, ServerNamesReplaceTheDefaults) {
    // The option is given once with its value as a separate argument and once with an equals sign,
    // and it may be repeated.
    ServletProcess servlet(
        {"--db", ":memory:", "--server-name", "Tolv.Example", "--server-name=proxy.example:8443"});
    ASSERT_TRUE(servlet.started());
    const std::string port = std::to_string(servlet.port());
    // The path does not exist, so 404 means that the host was accepted and 421 that it was not. A
    // name given without a port is served alone or with the servlet's own port; proxy.example was
    // given with 8443 and is refused with any other.
    const std::vector<std::pair<std::string, int>> cases = {
        {"tolv.example:" + port, 404},  {"TOLV.EXAMPLE", 404},      {"proxy.example:8443", 404},
        {"proxy.example:" + port, 421}, {"127.0.0.1:" + port, 421}, {"localhost", 421},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(rawGet(servlet.port(), "/nowhere", "Host: " + host + "\r\n").status, status);
    }
    // A client of the printed URL names 127.0.0.1, which is not served now.
    EXPECT_EQ(call(servlet, "getStatus", {{"producerId", "1"}}).status, 421);
}

// The reason a servlet started with `arguments` gave on standard error, and its exit status.
std::pair<int, std::string> startFailure(const WorkDir& dir, const std::string& arguments) {
    // Returns only once the servlet has exited, so it suits only arguments that keep it from
    // starting. They pass through the shell, which is why callers quote values with spaces or line
    // ends themselves. The file for standard error is written anew by each call.
    const int status = run(std::string(TOLV_SERVLET_PATH) + " --db :memory: " + arguments +
                           " >/dev/null 2>" + dir.file("stderr"));
    return {status, dir.read("stderr")};
}

TEST(ServletExposure, WithoutUsersALoopbackAddressOnlyUnlessInsecureListenIsGiven) {
    WorkDir dir;
    // 192.0.2.1 (a documentation address) is on no interface: the guard must
    // refuse before any bind is tried, and with --insecure-listen the bind
    // is what fails.
    auto [status, reason] = startFailure(dir, "--listen 192.0.2.1:0");
    EXPECT_EQ(status, 1);
    EXPECT_NE(reason.find("without --users the servlet serves only loopback addresses, not "
                          "192.0.2.1"),
              std::string::npos)
        << reason;
    // Same address, now with the guard lifted: the message changes from a refusal to a failed
    // bind, which proves that the first run stopped at the guard.
    std::tie(status, reason) = startFailure(dir, "--listen 192.0.2.1:0 --insecure-listen");
    EXPECT_EQ(status, 1);
    EXPECT_NE(reason.find("cannot listen on 192.0.2.1:0"), std::string::npos) << reason;

    // Loopback without users starts.
    {
        // Starts with neither users nor an address given, so the default address must be a
        // loopback one.
        ServletProcess servlet({"--db", ":memory:"});
        EXPECT_TRUE(servlet.started());
    }
    dir.write("users", "alice:not a hash\n");
    std::tie(status, reason) = startFailure(dir, "--users " + dir.file("users"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(reason.find(dir.file("users") + ":1: the hash of alice"), std::string::npos)
        << reason;
    // A certificate without its key is a mistake in the command line, answered with 2. A start
    // that fails later, on the content of a file or on a bind, gives 1.
    EXPECT_EQ(startFailure(dir, "--tls-cert " + dir.file("users")).first, 2);
    // Each name is written as a shell word: an empty one, one with a space, one with an @, and one
    // with a line break that would begin a further header. All are refused while the command line
    // is read.
    for (const char* name : {"''", "'a b'", "user@host", "'h\r\nX: y'"}) {
        std::tie(status, reason) = startFailure(dir, std::string("--server-name ") + name);
        EXPECT_EQ(status, 2) << name;
        EXPECT_NE(reason.find("--server-name: a server name"), std::string::npos) << reason;
    }
    // Both options are present, so the command line is accepted. The users file holds no PEM
    // certificate, so loading it fails, with status 1 and the path in the message.
    std::tie(status, reason) = startFailure(
        dir, "--tls-cert " + dir.file("users") + " --tls-key " + dir.file("users"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(reason.find("cannot use the certificate " + dir.file("users")), std::string::npos)
        << reason;
}

} // namespace
} // namespace tolv::test
