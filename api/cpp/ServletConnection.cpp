#include "info/ServletConnection"

#include "info/LogText"
#include "info/TolvException"

#include <curl/curl.h>
#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace vrk {
namespace info {

std::atomic<int> ServletConnection::m_instanceCount{0};

namespace {

const char* const userAgent = "Tolv/1.0";
const long connectTimeoutMs = 2000;
using Clock = std::chrono::steady_clock;
const std::chrono::milliseconds idleLimit(2000);
const std::size_t maxBodyBytes = 64u * 1024u * 1024u;

/// The bound of a whole transfer, in milliseconds from the connection.
std::atomic<long long> transferLimitMs{ServletConnection::defaultTransferTimeLimit.count()};
/// The process's request deadline, as steady-clock ticks; the largest value for none.
std::atomic<Clock::rep> deadlineTicks{Clock::time_point::max().time_since_epoch().count()};
static_assert(std::atomic<long long>::is_always_lock_free && std::atomic<Clock::rep>::is_always_lock_free,
              "the time bounds are set from signal handlers");

Clock::time_point requestDeadline() { return Clock::time_point(Clock::duration(deadlineTicks.load())); }

log4cpp::Category& logger() { return log4cpp::Category::getInstance("ServletConnection"); }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '@' || c == '*' || c == '-' || c == '.' || c == '_';
}

bool startsWithNocase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && compare_nocase(s.substr(0, prefix.size()), prefix) == 0;
}

/// Why a servlet URL is refused, or the empty text when it is accepted: it
/// must be longer than 8 characters and begin with "http://" or "https://"
/// in any case.
std::string urlRefusal(const std::string& url) {
    const bool httpScheme = startsWithNocase(url, "http://") || startsWithNocase(url, "https://");
    if (httpScheme && url.size() > 8) return std::string();
    const std::string expected = ": it must begin with http:// or https:// and the servlet's host";
    if (url.empty()) return "the servlet URL is empty" + expected;
    const std::string shown = "the servlet URL " + LogText::url(url);
    if (httpScheme) return shown + " names no host";
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return shown + " has no scheme" + expected;
    return shown + " has the scheme " + LogText::printable(url.substr(0, scheme)) + expected;
}

/// curl's process-wide initialisation: once, on the first successful
/// construction, never undone. A failed attempt is repeated by the next one.
void setUpHttpLibrary() {
    static std::once_flag done;
    std::call_once(done, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TolvException("Problem constructing ServletConnection");
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

/// The handles of one thread, kept across requests so that each request only
/// pays for its own connection. FORBID_REUSE and FRESH_CONNECT make sure no
/// connection survives or is picked up from an earlier request.
struct ThreadHandles {
    EasyHandle easy;
    MultiHandle multi;
    HeaderList headers;
    /// libcurl's own certificate authorities (its built-in bundle and
    /// directory), put back for requests that name none of their own.
    std::string defaultCaFile;
    std::string defaultCaPath;
};

/// What one transfer collects; the callbacks write into it.
struct Transfer {
    std::string body;
    std::string abortReason;
    bool connected = false;
    Clock::time_point connectedAt;
    Clock::time_point lastProgress = Clock::now();
    char error[CURL_ERROR_SIZE] = {};

    void progressed() { lastProgress = Clock::now(); }
    void connectedNow() {
        connected = true;
        connectedAt = lastProgress = Clock::now();
    }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > maxBodyBytes) {
        transfer->abortReason = "reply body larger than 64 MiB";
        return 0;
    }
    try {
        transfer->body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        // No exception may cross libcurl's C frames: stop the transfer instead.
        transfer->abortReason = "out of memory while reading the reply";
        return 0;
    }
    transfer->progressed();
    return bytes;
}

std::size_t onHeader(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->progressed();
    return size * count;
}

int onConnected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connectedNow();
    return CURL_PREREQFUNC_OK;
}

TolvException requestFailure(const std::string& cause) {
    const TolvException causeException(cause);
    return TolvException("Problem with request/response in connect", &causeException);
}

TolvException curlFailure(CURLcode code, const Transfer& transfer) {
    std::string text = curl_easy_strerror(code);
    if (transfer.error[0] != '\0') text += std::string(": ") + transfer.error;
    if (code == CURLE_PEER_FAILED_VERIFICATION && text.find("certificate problem") != std::string::npos) {
        text += " (the servlet's certificate is not signed by an authority trusted here: name the "
                "authority's certificate with producerServletCAFile, or a directory of such "
                "certificates with producerServletCAPath, in CircularBufferProducer.props, or set "
                "CURL_CA_BUNDLE)";
    }
    return requestFailure(text);
}

std::string textOf(const char* text) { return text != nullptr ? text : ""; }

/// The text for a string option: null for the empty text.
const char* optionText(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

/// The options every request shares, set once when a thread's handle is made.
void configureShared(CURL* easy, const ThreadHandles& handles) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
}

/// The handles of the calling thread, made and configured on its first
/// request; null when libcurl cannot provide them.
ThreadHandles* threadHandles() {
    thread_local ThreadHandles handles;
    if (!handles.headers) handles.headers.reset(curl_slist_append(nullptr, "Connection: close"));
    if (!handles.multi) handles.multi.reset(curl_multi_init());
    if (!handles.easy && handles.headers) {
        handles.easy.reset(curl_easy_init());
        if (handles.easy) {
            configureShared(handles.easy.get(), handles);
            char* caFile = nullptr;
            char* caPath = nullptr;
            curl_easy_getinfo(handles.easy.get(), CURLINFO_CAINFO, &caFile);
            curl_easy_getinfo(handles.easy.get(), CURLINFO_CAPATH, &caPath);
            handles.defaultCaFile = textOf(caFile);
            handles.defaultCaPath = textOf(caPath);
        }
    }
    if (!handles.easy || !handles.multi || !handles.headers) return nullptr;
    return &handles;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/// The host part of a URL as libcurl reads it ("[::1]" for an IPv6
/// address); empty when libcurl cannot read the URL.
std::string hostOf(const std::string& url) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return std::string();
    }
    const std::unique_ptr<char, CurlTextDeleter> owned(host);
    return host;
}

/// Whether a host names this machine's loopback: "localhost" and the names
/// under it, 127.0.0.0/8 (in any of the forms inet_aton reads), ::1 and
/// ::ffff:127.x.y.z.
bool isLoopbackHost(std::string host) {
    host = lowerAscii(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    const std::string localhost = "localhost";
    if (host == localhost ||
        (host.size() > localhost.size() && host.compare(host.size() - localhost.size() - 1, std::string::npos,
                                                        "." + localhost) == 0)) {
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string address = host.substr(1, host.size() - 2);
        address = address.substr(0, address.find('%'));  // a zone id
        in6_addr v6{};
        if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    in_addr v4{};
    return inet_aton(host.c_str(), &v4) != 0 && (ntohl(v4.s_addr) >> 24) == 127;
}

/// The options of one request: its URL and where its transfer is collected.
/// A servlet on the loopback is always reached directly: a proxy named by
/// http_proxy, https_proxy or all_proxy would see the request (and the
/// credentials of an http:// servlet) for a server that is on this machine
/// anyway. Any other servlet goes through the proxy the environment names,
/// no_proxy honoured, as libcurl does by default.
void configure(CURL* easy, const std::string& url, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, isLoopbackHost(hostOf(url)) ? "*" : nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
}

/// The certificate authorities of one request: the file and directory the
/// caller named; with neither, the file CURL_CA_BUNDLE names (as curl's own
/// tool reads it); otherwise libcurl's built-in ones. Peer and host
/// verification stay on whatever is named.
// One connection per request ("Connection: close", never reused), or one kept
// open for the thread's next request.
void configureReuse(CURL* easy, const ThreadHandles& handles, bool keepAlive) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, keepAlive ? nullptr : handles.headers.get());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, keepAlive ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, keepAlive ? 0L : 1L);
}

void configureTrust(CURL* easy, const ThreadHandles& handles, const std::string& caFile,
                    const std::string& caPath) {
    std::string file = caFile;
    if (file.empty() && caPath.empty()) file = textOf(std::getenv("CURL_CA_BUNDLE"));
    if (file.empty()) file = handles.defaultCaFile;
    const std::string& path = caPath.empty() ? handles.defaultCaPath : caPath;
    curl_easy_setopt(easy, CURLOPT_CAINFO, optionText(file));
    curl_easy_setopt(easy, CURLOPT_CAPATH, optionText(path));
}

/// One of the time bounds of a transfer: when it falls and what passing it means.
struct Bound {
    Clock::time_point at;
    const char* reason;
};

/// The nearest bound of the transfer: the process's request deadline, and
/// once connected the idle bound (no byte for 2000 ms) and the bound of the
/// whole transfer. The connect phase is also bounded by curl's own connect
/// time-out.
Bound nearestBound(const Transfer& transfer) {
    Bound bound{requestDeadline(), "the deadline for this process's requests has passed"};
    if (!transfer.connected) return bound;
    const Bound idle{transfer.lastProgress + idleLimit, "no byte from the servlet for 2000 ms"};
    const Bound whole{transfer.connectedAt + std::chrono::milliseconds(transferLimitMs.load()),
                      "the reply was not complete within the transfer time limit"};
    if (idle.at < bound.at) bound = idle;
    if (whole.at < bound.at) bound = whole;
    return bound;
}

/// Runs the transfer to its end on the caller's thread and gives curl's
/// result. Driving the multi handle ourselves lets a silent or trickling peer
/// be noticed as soon as a bound has passed.
CURLcode perform(CURL* easy, CURLM* multi, Transfer& transfer) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) break;
        const Bound bound = nearestBound(transfer);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound.at - Clock::now());
        if (left.count() <= 0) {
            result = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(transfer.error, sizeof transfer.error, "%s", bound.reason);
            break;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), idleLimit.count())),
                        nullptr);
    }
    if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

std::string requestUrl(const std::string& servlet, const std::string& operation,
                       const std::string& parms) {
    std::string url;
    try {
        url = servlet + "/" + operation + parms;
    } catch (...) {
        throw TolvException("Problem with uri in connect");
    }
    // curl reads the URL up to its first NUL: refuse rather than send a shorter URL.
    if (url.find('\0') != std::string::npos) throw TolvException("Problem with uri in connect");
    return url;
}

} // namespace

int compare_nocase(const std::string& s, const std::string& s2) {
    const std::size_t common = std::min(s.size(), s2.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<signed char>(upperAscii(s[i]));
        const auto b = static_cast<signed char>(upperAscii(s2[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    if (s.size() == s2.size()) return 0;
    return s.size() < s2.size() ? -1 : 1;
}

std::string escapeParameterValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(value.size() * 3);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0F];
        }
    }
    return escaped;
}

ServletConnection::ServletConnection(std::string servlet) : m_servlet(std::move(servlet)) {
    log4cpp::Category& log = logger();
    log.info(LogText::url(m_servlet));
    const std::string refusal = urlRefusal(m_servlet);
    if (!refusal.empty()) {
        const TolvException cause(refusal);
        throw TolvException("Problem constructing ServletConnection", &cause);
    }
    setUpHttpLibrary();
    const int count = ++m_instanceCount;
    log.info("%i instances created", count);
}

ServletConnection::~ServletConnection() = default;

void ServletConnection::addParameter(std::string name, std::string value) {
    parms += parms.empty() ? "?" : "&";
    parms += name;
    parms += '=';
    parms += escapeParameterValue(value);
}

void ServletConnection::addParameter(std::string name, const char* value) {
    addParameter(std::move(name), std::string(value != nullptr ? value : ""));
}

void ServletConnection::addParameter(std::string name, int value) {
    addParameter(std::move(name), std::to_string(value));
}

void ServletConnection::addParameter(std::string name, bool value) {
    addParameter(std::move(name), std::string(value ? "true" : "false"));
}

void ServletConnection::addParameter(std::string name, long value) {
    addParameter(std::move(name), std::to_string(value));
}

std::string ServletConnection::connect(std::string operation) {
    const std::string url = requestUrl(m_servlet, operation, parms);
    if (Clock::now() >= requestDeadline()) throw requestFailure("the deadline for this process's requests has passed");
    ThreadHandles* handles = threadHandles();
    if (handles == nullptr) throw requestFailure("cannot create an HTTP request handle");

    Transfer transfer;
    CURL* easy = handles->easy.get();
    configure(easy, url, transfer);
    configureTrust(easy, *handles, m_caFile, m_caPath);
    configureReuse(easy, *handles, m_keepAlive);
    const CURLcode result = perform(easy, handles->multi.get(), transfer);
    if (!transfer.abortReason.empty()) throw requestFailure(transfer.abortReason);
    if (result != CURLE_OK) throw curlFailure(result, transfer);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (transfer.body.empty() && !success) {
        throw requestFailure("HTTP status " + std::to_string(status) + " without a body from " +
                             LogText::url(m_servlet) + "/" + LogText::printable(operation) +
                             ": is this a producer servlet?");
    }

    parms.clear();
    m_responseCode = status;
    return transfer.body.empty() ? std::string("no text") : std::move(transfer.body);
}

std::string ServletConnection::toString() const { return m_servlet + parms; }

void ServletConnection::setCertificateAuthorities(std::string caFile, std::string caPath) {
    m_caFile = std::move(caFile);
    m_caPath = std::move(caPath);
}

void ServletConnection::setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

void ServletConnection::setTransferTimeLimit(std::chrono::milliseconds limit) {
    transferLimitMs.store(limit.count());
}

void ServletConnection::setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadlineTicks.store(deadline.time_since_epoch().count());
}

long ServletConnection::getResponseCode() const { return m_responseCode; }

} // namespace info
} // namespace vrk
