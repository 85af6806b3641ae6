// The channels' senders, on libcurl: an easy handle per attempt, bounded in time, limited to the
// channel's protocols; nothing of the URL goes into an error.
#include "alerts/Senders.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

namespace vrk {
namespace servlet {

namespace {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using List = std::unique_ptr<curl_slist, ListCleanup>;

void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        list.release();
        list.reset(grown);
    }
}

// Reads an upload out of a string.
struct Upload {
    const std::string* text;
    std::size_t offset = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    Upload& upload = *static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload.text->size() - upload.offset);
    std::memcpy(buffer, upload.text->data() + upload.offset, n);
    upload.offset += n;
    return n;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

Easy easyFor(const std::string& url, const char* protocols, std::chrono::milliseconds timeout) {
    Easy easy(curl_easy_init());
    if (!easy)
        return easy;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
    return easy;
}

SendResult performed(CURL* easy, bool http) {
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK)
        return {false, curl_easy_strerror(code)};
    if (!http)
        return {true, ""};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        return {true, ""};
    return {false, "HTTP status " + std::to_string(status)};
}

SendResult postJson(const std::string& url, const std::string& body, List headers,
                    std::chrono::milliseconds timeout) {
    Easy easy = easyFor(url, "http,https", timeout);
    if (!easy)
        return {false, "cannot make a libcurl handle"};
    append(headers, "Content-Type: application/json");
    append(headers, "Expect:");
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return performed(easy.get(), true);
}

SendResult sendWebhook(const Channel& channel, const std::string& document,
                       std::chrono::milliseconds timeout) {
    List headers;
    if (!channel.secret.empty())
        append(headers, "X-Tolv-Signature: sha256=" + hmacSha256Hex(channel.secret, document));
    return postJson(channel.url, document, std::move(headers), timeout);
}

// Whether the URL's userinfo holds a password ("smtp://user:password@host").
bool holdsPassword(const std::string& url) {
    const std::size_t start = url.find("://");
    if (start == std::string::npos)
        return false;
    const std::size_t at = url.find('@', start);
    const std::size_t slash = url.find('/', start + 3);
    if (at == std::string::npos || (slash != std::string::npos && slash < at))
        return false;
    return url.substr(start + 3, at - start - 3).find(':') != std::string::npos;
}

SendResult sendMail(const Channel& channel, const AlertJson& document,
                    std::chrono::milliseconds timeout) {
    Easy easy = easyFor(channel.url, "smtp,smtps", timeout);
    if (!easy)
        return {false, "cannot make a libcurl handle"};
    const std::string message = mailMessage(channel, document);
    Upload upload{&message};
    List recipients;
    for (const std::string& to : channel.to)
        append(recipients, "<" + to + ">");
    const std::string from = "<" + channel.from + ">";
    curl_easy_setopt(easy.get(), CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(easy.get(), CURLOPT_READDATA, &upload);
    if (channel.url.rfind("smtp://", 0) == 0) {
        curl_easy_setopt(easy.get(), CURLOPT_USE_SSL,
                         holdsPassword(channel.url) ? static_cast<long>(CURLUSESSL_ALL)
                                                    : static_cast<long>(CURLUSESSL_TRY));
    }
    return performed(easy.get(), false);
}

std::string alertmanagerUrl(const std::string& url) {
    const std::string path = "/api/v2/alerts";
    if (url.size() >= path.size() && url.compare(url.size() - path.size(), path.size(), path) == 0)
        return url;
    return (!url.empty() && url.back() == '/' ? url.substr(0, url.size() - 1) : url) + path;
}

std::string nowIso() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string capitalized(std::string word) {
    if (!word.empty())
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

} // namespace

std::string hmacSha256Hex(const std::string& key, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string mailMessage(const Channel& channel, const AlertJson& document) {
    std::string to;
    for (const std::string& address : channel.to)
        to += (to.empty() ? "" : ", ") + address;
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    gmtime_r(&now, &local);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &local);
    return "From: " + channel.from + "\r\nTo: " + to + "\r\nSubject: " + alertSubject(document) +
           "\r\nDate: " + date + "\r\nMessage-ID: <" + document["id"].get<std::string>() +
           "@tolv>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n" + alertText(document);
}

namespace {

// The severity label of an alerted state: a run that ended badly or vanished is critical, one
// that is late or runs long a warning.
std::string severityOf(const std::string& state) {
    return state == "late" || state == "overdue" ? "warning" : "critical";
}

// One alert of the API for the alerted `state`: resolved (endsAt now) or firing since the alert's
// time. The labels name the alert; the annotations say why and where to look.
// A field of a stored document, null when it has none (one stored by an older servlet may lack a
// field).
AlertJson fieldOf(const AlertJson& document, const char* name) {
    const auto found = document.find(name);
    return found == document.end() ? AlertJson() : *found;
}

AlertJson managerAlert(const AlertJson& document, const std::string& state, bool resolved) {
    AlertJson alert;
    alert["labels"] = {{"alertname", "TolvJob" + capitalized(state)},
                       {"tolv_host", fieldOf(document, "host")},
                       {"tolv_name", fieldOf(document, "name")},
                       {"severity", severityOf(state)}};
    AlertJson annotations;
    annotations["summary"] = alertSubject(document);
    for (const char* field : {"reason", "jobId", "check", "id"}) {
        if (fieldOf(document, field).is_string())
            annotations[field] = fieldOf(document, field);
    }
    const AlertJson exitStatus = fieldOf(document, "exitStatus");
    if (exitStatus.is_number())
        annotations["exitStatus"] = std::to_string(exitStatus.get<int>());
    const AlertJson run = fieldOf(document, "url");
    const AlertJson page = run.is_string() ? run : fieldOf(document, "nameUrl");
    if (page.is_string())
        annotations["url"] = page;
    alert["annotations"] = annotations;
    if (run.is_string())
        alert["generatorURL"] = run;
    const AlertJson time = fieldOf(document, "time");
    if (resolved)
        alert["endsAt"] = nowIso();
    else if (time.is_string())
        alert["startsAt"] = time;
    return alert;
}

} // namespace

std::string alertmanagerBody(const AlertJson& document) {
    const std::string alerted = document.value("alertedState", "");
    // A recovery resolves the alert of the state that was alerted; a new bad state fires and
    // resolves the one before it.
    if (document["kind"] == "recovery")
        return AlertJson::array({managerAlert(document, alerted.empty() ? "failed" : alerted, true)}).dump();
    const std::string state = document["state"].get<std::string>();
    AlertJson alerts = AlertJson::array({managerAlert(document, state, false)});
    if (!alerted.empty() && alerted != state)
        alerts.push_back(managerAlert(document, alerted, true));
    return alerts.dump();
}

SendResult sendAlert(const Channel& channel, const std::string& document,
                     std::chrono::milliseconds timeout) {
    switch (channel.kind) {
    case Channel::Kind::webhook:
        return sendWebhook(channel, document, timeout);
    case Channel::Kind::smtp:
        return sendMail(channel, AlertJson::parse(document), timeout);
    default:
        return postJson(alertmanagerUrl(channel.url),
                        alertmanagerBody(AlertJson::parse(document)), List(), timeout);
    }
}

} // namespace servlet
} // namespace vrk
