// -*- C++ -*-
#ifndef TOLV_SERVLET_HTTPSERVER_
#define TOLV_SERVLET_HTTPSERVER_

#include "http/HeadGuard.h"
#include "http/HttpMessage.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

struct mg_context;
struct mg_connection;

namespace vrk {
namespace servlet {

/// A function that answers one request.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

/// The answer to a request the HTTP layer refused before a handler saw it
/// (malformed, or larger than allowed): `status` and a reason for a person.
/// `request` holds what is known of it: the client's address at least.
using HttpRefusal =
    std::function<HttpResponse(int status, const std::string& reason, const HttpRequest& request)>;

/// A failure to start serving (the address taken, a bad address, ...).
class HttpServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An HTTP/1.1 server on one address, serving from construction to
/// destruction; each request goes to one handler.
///
/// - Without keep-alive (`keepAliveMs` 0, the default) every connection
///   carries one request and is closed after the answer, so that a worker is
///   never held by an idle client between requests. With it, an HTTP/1.1
///   client that does not ask for "Connection: close" keeps its connection
///   for its next request, which must come whole within `keepAliveMs`; at
///   most `maxKeptConnections` connections are kept so at once (each holds a
///   worker while idle), beyond which answers close their connection.
/// - A request line longer than `maxRequestLine` bytes is refused with 414;
///   the headers after it may hold `maxHeaderBytes` bytes in all, beyond which
///   the request is refused with 431. Over plain HTTP, after a request line
///   shorter than `headerWatchLine` bytes, that is seen as the head arrives,
///   before it is read; otherwise once it is read (the HTTP library reads the
///   head into one buffer of `maxRequestLine` + `maxHeaderBytes` bytes,
///   allocated once per worker, and refuses a longer one with 400, unable to
///   tell an over-long head from a malformed one).
/// - At most `maxPendingPerAddress` connections from one client address may
///   be waiting for their head at once (counted from a worker taking one up
///   until its head is read): a further one is served only when its whole
///   head, of at most `headerWatchLine` + `maxHeaderBytes` bytes, has arrived
///   within 100 ms of a worker taking it up (at once while twice the cap are
///   waiting), else closed unanswered. Over HTTPS a connection is counted
///   from the end of its handshake (the HTTP library shakes hands before any
///   callback), and beyond the cap it is closed: its head cannot be seen
///   before it is read.
/// - A client must send its first byte within `firstByteTimeoutMs` of the
///   connection being taken up by a worker (or it is closed), and its whole
///   head within `requestTimeoutMs`; a slower one gets 408 and is cut off. It
///   must take an answer within `writeTimeoutMs` (each piece of it within
///   `requestTimeoutMs`), or it is cut off. Over HTTPS the handshake comes
///   first, within `requestTimeoutMs`.
/// - The bodies of the answers being sent may hold `maxAnswerBytesInFlight`
///   bytes in all; an answer larger than 64 KiB beyond that gets 503 with
///   Retry-After instead, and memory is given back after a large answer.
/// - No request body is ever read: handlers see the line and the headers. A
///   GET announcing a body is refused with 400; after the answer to any request
///   announcing one the connection is closed at once.
/// - `workers` threads answer requests; up to `acceptQueue` further accepted
///   connections wait for one, and the kernel holds up to `acceptQueue` more.
/// - The address is bound without port sharing: a port another process
///   listens on is a start failure.
/// - With a TLS certificate and key, the port serves HTTPS only (TLS 1.2 or
///   later; in TLS 1.2 ECDHE with AEAD suites only); a certificate or key that
///   cannot be used is a start failure.
///
/// The destructor lets the requests being answered finish (answering any
/// request that arrives meanwhile with 503), then stops accepting, cuts off
/// clients still sending their request, and joins every thread.
class HttpServer {
public:
    struct Settings {
        std::string host = "127.0.0.1"; // an IPv4 address
        int port = 0;                   // 0: a free port the kernel picks
        std::size_t maxRequestLine = 1024 * 1024;
        std::size_t maxHeaderBytes = 16 * 1024;
        std::size_t headerWatchLine = 32 * 1024;
        int maxPendingPerAddress = 16;
        int firstByteTimeoutMs = 2000;
        int requestTimeoutMs = 5000;
        int writeTimeoutMs = 30000;
        std::size_t maxAnswerBytesInFlight = 256 * 1024 * 1024;
        int workers = 256;
        int keepAliveMs = 0;          // 0: one request per connection
        int maxKeptConnections = 32;  // kept open between requests at once
        int acceptQueue = 1024;
        std::string tlsCertificate; // PEM files; both given: HTTPS only
        std::string tlsKey;
    };

    /// Starts serving; throws HttpServerError naming the address and the reason
    /// when it cannot, or saying that the workers cannot be started (their
    /// stacks and request buffers do not fit in the address space allowed).
    HttpServer(const Settings& settings, HttpHandler handler, HttpRefusal refusal);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// The port served on (the one the kernel picked for port 0).
    int port() const { return port_; }

private:
    static int onRequest(mg_connection* connection);
    static int onError(mg_connection* connection, int status, const char* message);
    static int onConnection(const mg_connection* connection, void** connectionData);
    static int onLogMessage(const mg_connection* connection, const char* message);
    static int onInitTls(void* sslContext, void* server);
    static void onClose(const mg_connection* connection);

    void admit(mg_connection* connection);
    bool wholeHeadBeyondCap(int fd, bool tls, int waiting) const;
    void answerEarly(int fd, int status, const std::string& reason);
    void headDone();
    void answer(mg_connection* connection);
    void refuse(mg_connection* connection, int status, std::string reason);
    std::string headersTooLarge() const;
    HttpRequest requestOf(mg_connection* connection) const;
    bool enter();
    void leave();
    // Sends `response`; with `mayKeep`, on a connection kept open when it can be.
    void send(mg_connection* connection, const HttpRequest& request,
              const HttpResponse& response, bool mayKeep = false);
    void transmit(mg_connection* connection, const HttpRequest& request,
                  const HttpResponse& response, bool keepAlive) const;
    bool keepsAlive(mg_connection* connection, const HttpRequest& request, int status);
    bool takeAnswerBytes(std::size_t bytes);
    void sendWithinBudget(mg_connection* connection, const HttpRequest& request,
                          HttpResponse response);

    const Settings settings_;
    const HttpHandler handler_;
    const HttpRefusal refusal_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int answering_ = 0;    // requests being answered
    bool stopping_ = false; // no request is answered from now on but with 503
    std::string tlsFailure_; // why HTTPS could not be set up
    std::string threadFailure_; // why a thread could not be started, at start
    PendingHeads pending_;
    std::atomic<std::size_t> answerBytes_{0}; // bytes of the answers being sent
    std::atomic<int> kept_{0}; // connections kept open for a further request
    mg_context* context_ = nullptr;
    std::atomic<int> port_{0};
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_HTTPSERVER_
