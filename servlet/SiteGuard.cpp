// The requests refused for their Host, Origin or site before anything else
// sees them, and the framing headers on every answer.
#include "SiteGuard.h"

#include "protocol/ProducerOperations.h" // exceptionResponse
#include "web/JobViews.h"                // jsonText

#include <chrono>

namespace vrk {
namespace servlet {

namespace {

// Wraps request handlers in further handlers. servedOnly asks for a refusal first and passes the
// request to the wrapped handler when there is none; a refused request is answered and logged on
// the spot. unframed lets the wrapped handler answer and then amends that answer through
// forbidFraming.
bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

HttpResponse refusalResponse(const HttpRequest& request, const SiteRefusal& refusal,
                             const std::string& prefix) {
    // The prefix wins over /api/: with the prefix "/api/x", the path "/api/x/y" gets an exception
    // document and "/api/y" gets JSON. An empty prefix leaves no path to JSON.
    const bool api = startsWith(request.path, "/api/") && !startsWith(request.path, prefix + "/");
    if (!api)
        return exceptionResponse(refusal.status, refusal.reason);
    HttpResponse response;
    response.status = refusal.status;
    response.contentType = "application/json";
    response.body = jsonText({{"error", refusal.reason}}) + "\n";
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

} // namespace

HttpHandler servedOnly(const ServedNames& names, AccessLog& log, std::string prefix,
                       HttpHandler next) {
    // `names` and `log` are captured by reference and must outlive the returned handler; the
    // prefix and `next` are owned by it.
    return [&names, &log, prefix = std::move(prefix),
            next = std::move(next)](const HttpRequest& request) {
        const auto started = std::chrono::steady_clock::now();
        const auto refusal = names.refusal(request);
        if (!refusal)
            return next(request);
        HttpResponse response = refusalResponse(request, *refusal, prefix);
        // Recorded here because `next` does not run for a refused request.
        log.record(request, response, std::chrono::steady_clock::now() - started);
        return response;
    };
}

HttpHandler unframed(HttpHandler next) {
    return [next = std::move(next)](const HttpRequest& request) {
        HttpResponse response = next(request);
        forbidFraming(response);
        return response;
    };
}

HttpRefusal unframed(HttpRefusal next) {
    return [next = std::move(next)](int status, const std::string& reason,
                                    const HttpRequest& request) {
        HttpResponse response = next(status, reason, request);
        forbidFraming(response);
        return response;
    };
}

} // namespace servlet
} // namespace vrk
