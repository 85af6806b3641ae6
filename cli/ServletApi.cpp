// GETs of the servlet's JSON API through libcurl.
#include "ServletApi.h"

#include <curl/curl.h>

#include <memory>

namespace {

// Builds a GET from the address settings, runs it with libcurl and turns the outcome into parsed
// JSON or a CommandError. The constructor sets up libcurl before a handle is made; each get then
// creates its own handle, lets collect gather the body into a local Answer, and judges the outcome
// in a fixed order: size, transfer, status, JSON. The small helpers word the messages for refused
// requests.
constexpr std::size_t maxAnswerBytes = 64u << 20;
constexpr long timeoutSeconds = 10;

struct Answer {
    std::string body;
    bool tooLarge = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than were offered makes it
// abort the transfer, so an oversized body is dropped early; the flag tells get that this was the
// cause. A body of exactly 64 MiB still passes.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    Answer& answer = *static_cast<Answer*>(target);
    const std::size_t bytes = size * count;
    if (answer.body.size() + bytes > maxAnswerBytes) {
        answer.tooLarge = true;
        return 0;
    }
    answer.body.append(data, bytes);
    return bytes;
}

// The servlet's own text of a refusal: its JSON "error", else the first line of the body.
std::string refusalText(const std::string& body) {
    // With exceptions turned off, text that is not JSON gives a discarded value, for which
    // is_object is false, so an HTML or plain text body falls through to its first line.
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
        return parsed["error"].get<std::string>();
    std::string line = body.substr(0, body.find('\n'));
    if (line.size() > 200)
        line.resize(200);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return line;
}

// Why a 401 came: no credentials at all, or those of a user, and where the password came from.
std::string refusedCredentials(const ServletAddress& address) {
    if (address.user.empty()) {
        return address.base + " asks for credentials: log in with --user NAME (the password from "
                              "TOLV_PASSWORD or ~/.netrc)";
    }
    return address.base + " refused the credentials of user " + address.user + " (password from " +
           address.credentialSource + ")";
}

void curlGlobalInit() {
    // The static is initialised once, so later constructions just test the remembered result, and
    // after a failed setup each of them throws again.
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!done)
        throw CommandError(exitUnreachable, "cannot set up libcurl");
}

} // namespace

std::string urlEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes from 0x80 up: a negative char would index outside hex. A
    // blank, 0x20, becomes "%20" and a slash, 0x2F, becomes "%2F", so encode single path segments,
    // not a whole path.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ServletApi::ServletApi(ServletAddress address) : address_(std::move(address)) {
    curlGlobalInit();
}

Json ServletApi::get(const std::string& path,
                     const std::map<std::string, std::string>& parameters) const {
    std::string url = address_.base + path;
    char separator = '?';
    // The path goes in as given, while names and values are encoded here. The map is sorted by
    // name: {a: 1, b: "x y"} gives "?a=1&b=x%20y".
    for (const auto& [name, value] : parameters) {
        url += separator + urlEncoded(name) + "=" + urlEncoded(value);
        separator = '&';
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw CommandError(exitUnreachable, "cannot set up libcurl");
    Answer answer;
    char error[CURL_ERROR_SIZE] = "";
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    // This limit spans the whole transfer, connecting included, so the two limits do not add up to
    // 20 seconds.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // A loopback servlet is never reached through a proxy.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    if (!address_.user.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(handle, CURLOPT_USERNAME, address_.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, address_.password.c_str());
    }
    if (!address_.caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, address_.caFile.c_str());
    if (!address_.caPath.empty())
        curl_easy_setopt(handle, CURLOPT_CAPATH, address_.caPath.c_str());

    const CURLcode code = curl_easy_perform(handle);
    // Must come before the test of code: when collect stops the transfer, code is a write error
    // too, and the message would wrongly speak of an unreachable servlet.
    if (answer.tooLarge)
        throw CommandError(exitUnreachable, address_.base + " answered more than 64 MiB");
    if (code != CURLE_OK) {
        throw CommandError(exitUnreachable, "cannot reach the servlet at " + address_.base + ": " +
                                                (*error ? error : curl_easy_strerror(code)));
    }
    // An HTTP error status still counts as a completed transfer for libcurl, so the status has to
    // be asked for separately, and the body is there for refusalText.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 404)
        throw CommandError(exitNotFound, "not found at " + address_.base + path + ": " + refusalText(answer.body));
    if (status == 401)
        throw CommandError(exitUnreachable, refusedCredentials(address_));
    // Redirects land here as well, since libcurl does not follow them unless told to.
    if (status != 200) {
        throw CommandError(exitUnreachable, address_.base + path + " answered " +
                                                std::to_string(status) + ": " +
                                                refusalText(answer.body));
    }
    Json document = Json::parse(answer.body, nullptr, false);
    if (document.is_discarded()) {
        throw CommandError(exitUnreachable,
                           address_.base + path + " answered no JSON: is this a Tolv servlet?");
    }
    return document;
}
