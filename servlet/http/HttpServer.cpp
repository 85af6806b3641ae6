// The HTTP server on CivetWeb: one "begin request" callback takes every
// request, so that CivetWeb's own file serving, CGI and authentication never
// run, and its error pages are replaced by the caller's refusal documents.
#include "http/HttpServer.h"

#include "http/StartFailure.h"
#include "http/TlsContext.h"

#include <civetweb.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

namespace {

constexpr std::size_t oneWriteBytes = 64 * 1024;
// An answer after which freed memory is given back to the system.
constexpr std::size_t largeAnswerBytes = 1024 * 1024;

// CivetWeb's process-wide set-up, done once and undone at exit; with `tls`
// it loads OpenSSL too (the first server of the process decides).
class Library {
public:
    explicit Library(bool tls) { mg_init_library(tls ? MG_FEATURES_TLS : 0); }
    ~Library() { mg_exit_library(); }
};

void initialiseLibrary(bool tls) {
    static Library library(tls);
}

std::string httpDate() {
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// A header name or value as it may go on the wire: no line breaks, so that a
// handler's text cannot add headers or end the head.
std::string headerText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    }
    return out;
}

std::size_t requestLineLength(const mg_request_info& info) {
    std::size_t length = std::strlen(info.request_method) + 1 +
                         std::strlen(info.local_uri_raw ? info.local_uri_raw : "") + 1 +
                         std::strlen("HTTP/") + std::strlen(info.http_version ? info.http_version : "");
    if (info.query_string)
        length += 1 + std::strlen(info.query_string);
    return length;
}

// When the worker running on this thread took up its current connection, or
// answered its last request on a connection kept open.
thread_local std::chrono::steady_clock::time_point connectionStart;

// Whether the connection of the worker running on this thread is counted
// among the connections kept open.
thread_local bool connectionKept = false;

// True unless the request asks for its connection to be closed (or is not
// HTTP/1.1, where a connection is kept only when asked for).
bool asksToKeep(const mg_request_info& info, const HttpRequest& request) {
    if (info.http_version == nullptr || std::strcmp(info.http_version, "1.1") != 0)
        return false;
    const std::string* connection = request.header("Connection");
    return connection == nullptr || strcasestr(connection->c_str(), "close") == nullptr;
}

bool announcesBody(const HttpRequest& request) {
    const std::string* length = request.header("Content-Length");
    return (length && *length != "0") || request.header("Transfer-Encoding");
}

// Ends both directions of the connection to the client of `info`, which has
// been answered, so that CivetWeb does not go on reading (and discarding) a
// body the client announced: it would for as long as the client sends.
void cutOff(const mg_request_info& info) {
    const int fd = socketOf(info.remote_addr, info.remote_port, info.server_port);
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// The bytes of the headers of a request as sent: "name: value\r\n" each.
std::size_t headerBytes(const mg_request_info& info) {
    std::size_t bytes = 0;
    for (int i = 0; i < info.num_headers; ++i)
        bytes += std::strlen(info.http_headers[i].name) + std::strlen(info.http_headers[i].value) + 4;
    return bytes;
}

// The addresses of a connection a worker has just taken up, before it is a
// request: CivetWeb 1.15 has filled them in then, but answers them only for a
// connection whose type (its first field) is a request, which it becomes
// right after the init_connection callback; null when not found so.
const mg_request_info* newConnectionInfo(mg_connection* connection) {
    constexpr int requestType = 1;
    int& type = *reinterpret_cast<int*>(connection);
    const int was = type;
    type = requestType;
    const mg_request_info* info = mg_get_request_info(connection);
    type = was;
    return info != nullptr && info->remote_port != 0 ? info : nullptr;
}

// The status line and headers of `response`, with the framing headers.
std::string headOf(const HttpResponse& response, bool keepAlive = false) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       mg_get_response_code_text(nullptr, response.status) + "\r\n";
    head += "Content-Type: " + headerText(response.contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Date: " + httpDate() + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto& [name, value] : response.headers)
        head += headerText(name) + ": " + headerText(value) + "\r\n";
    return head + "\r\n";
}

// Writes all of `bytes` to the socket `fd` unless it takes longer than `wait`.
void writeAll(int fd, const std::string& bytes, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t at = 0;
    while (at < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

// The client address of the connection this worker is taking a head from,
// counted in the server's pending heads; empty when none is.
thread_local std::string pendingAddress;

HttpServer& serverOf(const mg_connection* connection) {
    return *static_cast<HttpServer*>(mg_get_user_data(mg_get_context(connection)));
}

} // namespace

HttpServer::HttpServer(const Settings& settings, HttpHandler handler, HttpRefusal refusal)
    : settings_(settings), handler_(std::move(handler)), refusal_(std::move(refusal)),
      pending_(settings.maxPendingPerAddress) {
    const bool tls = !settings.tlsCertificate.empty();
    initialiseLibrary(tls);
    const std::string address = settings.host + ":" + std::to_string(settings.port);
    if (settings.host.find(':') != std::string::npos)
        throw HttpServerError("cannot listen on " + address + ": only IPv4 addresses are served");
    const std::string workers = std::to_string(settings.workers);
    const std::string queue = std::to_string(settings.acceptQueue);
    const std::string headBytes = std::to_string(settings.maxRequestLine + settings.maxHeaderBytes);
    const std::string timeout = std::to_string(settings.requestTimeoutMs);
    const std::string keepAlive = std::to_string(std::max(settings.keepAliveMs, 1));
    const std::string port = address + (tls ? "s" : "");
    const std::string workersShort =
        workersFailure(settings.workers, settings.maxRequestLine + settings.maxHeaderBytes);
    if (!workersShort.empty())
        throw HttpServerError(workersShort);
    const char* options[] = {
        "listening_ports", port.c_str(),
        "num_threads", workers.c_str(),
        "connection_queue", queue.c_str(),
        "listen_backlog", queue.c_str(),
        "max_request_size", headBytes.c_str(),
        "request_timeout_ms", timeout.c_str(),
        "enable_keep_alive", settings.keepAliveMs > 0 ? "yes" : "no",
        "keep_alive_timeout_ms", keepAlive.c_str(),
        "tcp_nodelay", "1",
        "decode_url", "no",
        "enable_directory_listing", "no",
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.begin_request = &HttpServer::onRequest;
    callbacks.http_error = &HttpServer::onError;
    callbacks.log_message = &HttpServer::onLogMessage;
    callbacks.init_connection = &HttpServer::onConnection;
    callbacks.connection_close = &HttpServer::onClose;
    if (tls)
        callbacks.init_ssl = &HttpServer::onInitTls;
    mg_init_data init{&callbacks, this, options};
    char errorText[256] = "";
    unsigned errorCode = 0;
    mg_error_data error{&errorCode, errorText, sizeof errorText};
    context_ = mg_start2(&init, &error);
    if (context_ != nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::string failure = threadFailure_;
        lock.unlock();
        if (!failure.empty()) {
            mg_stop(context_);
            throw HttpServerError("cannot start " + workers + " worker threads: " + failure);
        }
    }
    if (context_ == nullptr) {
        const std::string reason = bindFailure(settings.host, settings.port);
        throw HttpServerError("cannot listen on " + address + ": " +
                              (!tlsFailure_.empty() ? tlsFailure_
                               : !reason.empty()    ? reason
                               : errorText[0]  ? errorText
                                               : "the HTTP server did not start"));
    }
    mg_server_port ports[4];
    if (mg_get_server_ports(context_, 4, ports) < 1) {
        mg_stop(context_);
        throw HttpServerError("cannot listen on " + address + ": no port was bound");
    }
    port_ = ports[0].port;
}

HttpServer::~HttpServer() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // Every handler ends in bounded time; the bound here only keeps a stop from hanging.
        idle_.wait_for(lock, std::chrono::seconds(30), [this] { return answering_ == 0; });
    }
    mg_stop(context_); // CivetWeb stops writing answers at once: none is left to write
}

int HttpServer::onInitTls(void* sslContext, void* server) {
    auto& self = *static_cast<HttpServer*>(server);
    self.tlsFailure_ =
        configureTls(sslContext, self.settings_.tlsCertificate, self.settings_.tlsKey);
    return self.tlsFailure_.empty() ? 1 : -1;
}

bool HttpServer::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    ++answering_;
    return true;
}

void HttpServer::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--answering_ == 0)
        idle_.notify_all();
}

HttpRequest HttpServer::requestOf(mg_connection* connection) const {
    const mg_request_info& info = *mg_get_request_info(connection);
    HttpRequest request;
    request.method = info.request_method ? info.request_method : "";
    request.version = info.http_version ? info.http_version : "";
    request.path = info.local_uri_raw ? info.local_uri_raw : "";
    request.query = info.query_string ? info.query_string : "";
    request.remoteAddress = info.remote_addr;
    request.headers.reserve(static_cast<std::size_t>(info.num_headers));
    for (int i = 0; i < info.num_headers; ++i)
        request.headers.emplace_back(info.http_headers[i].name, info.http_headers[i].value);
    return request;
}

int HttpServer::onRequest(mg_connection* connection) {
    try {
        serverOf(connection).headDone();
        serverOf(connection).answer(connection);
    } catch (...) {
        // Out of memory while answering: the connection is closed unanswered.
    }
    return 1; // answered: CivetWeb does nothing more with the request
}

void HttpServer::answer(mg_connection* connection) {
    const HttpRequest request = requestOf(connection);
    if (!enter()) {
        send(connection, request, refusal_(503, "the servlet is stopping", request));
        return;
    }
    struct Leave {
        HttpServer& server;
        ~Leave() { server.leave(); }
    } leave{*this};
    HttpResponse response;
    try {
        if (requestLineLength(*mg_get_request_info(connection)) > settings_.maxRequestLine) {
            response = refusal_(414,
                                "the request line is longer than " +
                                    std::to_string(settings_.maxRequestLine) + " bytes",
                                request);
        } else if (headerBytes(*mg_get_request_info(connection)) > settings_.maxHeaderBytes) {
            response = refusal_(431, headersTooLarge(), request);
        } else if (request.method == "GET" && announcesBody(request)) {
            response = refusal_(400, "a request body is not accepted", request);
        } else {
            response = handler_(request);
        }
    } catch (const std::exception& e) {
        response = refusal_(500, e.what(), request);
    }
    sendWithinBudget(connection, request, std::move(response));
    // Only GET runs anything, and a body is never read.
    if (announcesBody(request))
        cutOff(*mg_get_request_info(connection));
}

int HttpServer::onError(mg_connection* connection, int status, const char* message) {
    try {
        serverOf(connection).refuse(connection, status, message ? message : "refused");
        return 0;
    } catch (...) {
        return 1; // CivetWeb's own error answer
    }
}

void HttpServer::refuse(mg_connection* connection, int status, std::string reason) {
    headDone();
    HttpRequest request;
    if (const mg_request_info* info = mg_get_request_info(connection))
        request.remoteAddress = info->remote_addr;
    // CivetWeb gives up on a head that is malformed, larger than its buffer,
    // or not complete in time with the same 400; only the last can be told.
    const auto elapsed = std::chrono::steady_clock::now() - connectionStart;
    if (status == 400 && elapsed >= std::chrono::milliseconds(settings_.requestTimeoutMs)) {
        status = 408;
        reason = "the request was not complete within " +
                 std::to_string(settings_.requestTimeoutMs) + " ms";
    } else if (status == 400 && reason == "Malformed message") {
        reason = "a malformed request, or a request line and headers longer than " +
                 std::to_string(settings_.maxRequestLine + settings_.maxHeaderBytes) + " bytes";
    }
    send(connection, request, refusal_(status, reason, request));
}

int HttpServer::onConnection(const mg_connection* connection, void**) {
    connectionStart = std::chrono::steady_clock::now();
    connectionKept = false;
    try {
        serverOf(connection).admit(const_cast<mg_connection*>(connection));
    } catch (...) {
        // Out of memory: the HTTP library's own bounds still hold.
    }
    return 0;
}

void HttpServer::onClose(const mg_connection* connection) {
    serverOf(connection).headDone();
    if (connectionKept) {
        --serverOf(connection).kept_;
        connectionKept = false;
    }
}

// Whether the answer of `status` to `request` keeps its connection open for a
// further request: with keep-alive on, when the client does not ask for a
// close, announced no body, and the connection is kept already or there is
// room among the connections kept.
bool HttpServer::keepsAlive(mg_connection* connection, const HttpRequest& request, int status) {
    if (settings_.keepAliveMs <= 0 || status == 401 || announcesBody(request) ||
        !asksToKeep(*mg_get_request_info(connection), request)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return false;
    }
    if (connectionKept)
        return true;
    int kept = kept_.load();
    do {
        if (kept >= settings_.maxKeptConnections)
            return false;
    } while (!kept_.compare_exchange_weak(kept, kept + 1));
    connectionKept = true;
    return true;
}

void HttpServer::headDone() {
    if (pendingAddress.empty())
        return;
    pending_.leave(pendingAddress);
    pendingAddress.clear();
}

std::string HttpServer::headersTooLarge() const {
    return "the headers are longer than " + std::to_string(settings_.maxHeaderBytes) +
           " bytes in all";
}

// Counts the connection among its address's pending heads until its head is
// read; beyond the address's cap it is closed unless its head is whole.
// Within the cap, over plain HTTP, watches its head arrive: one without a
// first byte in time is closed, a late one gets 408, a header flood 431,
// before the HTTP library reads any of it.
void HttpServer::admit(mg_connection* connection) {
    const mg_request_info* known = newConnectionInfo(connection);
    if (known == nullptr || known->server_port != port_)
        return;
    const mg_request_info& info = *known;
    const int fd = socketOf(info.remote_addr, info.remote_port, info.server_port);
    if (fd < 0)
        return;
    pendingAddress = info.remote_addr;
    const int waiting = pending_.enter(pendingAddress);
    if (waiting >= pending_.cap()) {
        if (!wholeHeadBeyondCap(fd, info.is_ssl, waiting))
            shutdown(fd, SHUT_RDWR);
        return;
    }
    if (info.is_ssl)
        return;
    using std::chrono::milliseconds;
    const HeadArrival arrival = watchHead(
        fd, connectionStart + milliseconds(settings_.firstByteTimeoutMs),
        connectionStart + milliseconds(settings_.requestTimeoutMs), settings_.headerWatchLine,
        settings_.maxHeaderBytes);
    if (arrival == HeadArrival::Idle) {
        shutdown(fd, SHUT_RDWR);
    } else if (arrival == HeadArrival::Late) {
        answerEarly(fd, 408,
                    "the request was not complete within " +
                        std::to_string(settings_.requestTimeoutMs) + " ms");
    } else if (arrival == HeadArrival::HeaderFlood) {
        answerEarly(fd, 431, headersTooLarge());
    }
}

// Whether a connection beyond its address's cap, with `waiting` heads of its
// address pending before it, has sent its whole head: over HTTPS, where it
// cannot be seen before it is read, never. A client that sends at once may
// be taken up just before its bytes arrive, so the head has 100 ms while the
// address has fewer than twice the cap pending, and none beyond.
bool HttpServer::wholeHeadBeyondCap(int fd, bool tls, int waiting) const {
    if (tls)
        return false;
    const int graceMs = waiting < 2 * pending_.cap() ? 100 : 0;
    const auto by = connectionStart + std::chrono::milliseconds(graceMs);
    return watchHead(fd, by, by, settings_.headerWatchLine, settings_.maxHeaderBytes) ==
           HeadArrival::Complete;
}

// Answers a head that was refused before the HTTP library read it, then ends
// the connection, so that the library finds it closed.
void HttpServer::answerEarly(int fd, int status, const std::string& reason) {
    HttpRequest request;
    request.remoteAddress = pendingAddress;
    headDone();
    const HttpResponse response = refusal_(status, reason, request);
    writeAll(fd, headOf(response) + response.body, std::chrono::milliseconds(settings_.requestTimeoutMs));
    drainAndEnd(fd, std::chrono::milliseconds(500),
                std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

int HttpServer::onLogMessage(const mg_connection* connection, const char* message) {
    // The caller's access log says what happened; CivetWeb's notes are not
    // needed but for a thread it could not start, or its buffer.
    const bool threadFailure = std::strncmp(message, "Cannot start worker", 19) == 0 ||
                               std::strncmp(message, "Out of memory", 13) == 0;
    if (threadFailure && connection != nullptr) {
        HttpServer& server = serverOf(connection);
        std::lock_guard<std::mutex> lock(server.mutex_);
        if (server.threadFailure_.empty())
            server.threadFailure_ = std::string(message) + " (out of memory or address space)";
    }
    return 1;
}

bool HttpServer::takeAnswerBytes(std::size_t bytes) {
    std::size_t held = answerBytes_.load();
    do {
        if (held + bytes > settings_.maxAnswerBytesInFlight && bytes > oneWriteBytes)
            return false;
    } while (!answerBytes_.compare_exchange_weak(held, held + bytes));
    return true;
}

// Sends `response` if its body fits in the bytes of answers in flight, or 503
// with Retry-After instead; a large body is given back to the system after.
void HttpServer::sendWithinBudget(mg_connection* connection, const HttpRequest& request,
                                  HttpResponse response) {
    const std::size_t bytes = response.body.size();
    if (!takeAnswerBytes(bytes)) {
        response = {};
        response = refusal_(503,
                            "too many answer bytes in flight (" +
                                std::to_string(settings_.maxAnswerBytesInFlight >> 20) +
                                " MiB); try again later",
                            request);
        response.headers.emplace_back("Retry-After", "1");
        send(connection, request, response);
        return;
    }
    send(connection, request, response, true);
    answerBytes_ -= bytes;
    if (bytes >= largeAnswerBytes) {
        std::string().swap(response.body);
        malloc_trim(0);
    }
}

void HttpServer::send(mg_connection* connection, const HttpRequest& request,
                      const HttpResponse& response, bool mayKeep) {
    const bool keep = mayKeep && keepsAlive(connection, request, response.status);
    transmit(connection, request, response, keep);
    if (keep) {
        connectionStart = std::chrono::steady_clock::now();
    } else if (settings_.keepAliveMs > 0) {
        // The HTTP library would hold the worker waiting for a further request.
        cutOff(*mg_get_request_info(connection));
    }
}

void HttpServer::transmit(mg_connection* connection, const HttpRequest& request,
                          const HttpResponse& response, bool keepAlive) const {
    std::string head = headOf(response, keepAlive);
    const bool withBody = request.method != "HEAD" && !response.body.empty();
    // A small answer goes out in one write (one packet); a large one is not
    // copied behind its head.
    if (withBody && response.body.size() <= oneWriteBytes) {
        head += response.body;
        mg_write(connection, head.data(), head.size());
        return;
    }
    if (mg_write(connection, head.data(), head.size()) <= 0 || !withBody)
        return;
    // In pieces, so that a client taking the answer too slowly is cut off.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
    for (std::size_t at = 0; at < response.body.size(); at += oneWriteBytes) {
        if (std::chrono::steady_clock::now() > deadline) {
            cutOff(*mg_get_request_info(connection));
            return;
        }
        const std::size_t piece = std::min(oneWriteBytes, response.body.size() - at);
        if (mg_write(connection, response.body.data() + at, piece) <= 0)
            return;
    }
}

} // namespace servlet
} // namespace vrk
