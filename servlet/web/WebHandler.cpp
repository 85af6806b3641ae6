// Routes the web side's paths, reads and checks their parameters, and writes
// the answers with the headers every answer carries.
#include "web/WebHandler.h"

#include "protocol/Service.h" // parseQuery, percentDecoded
#include "store/StoreBackend.h" // StorageError
#include "web/WebAssets.h"

#include <charconv>
#include <set>

namespace vrk {
namespace servlet {

namespace {



// Counted in bytes of the parsed value, not in characters: 256 ASCII letters pass, but so do only
// 128 letters of two UTF-8 bytes each.
constexpr std::size_t maxFilterBytes = 256;
constexpr int healthTimeoutMilliseconds = 1000;

// The one result of route(). operation() reports its name to the metrics while handle() and api()
// branch on it, so a request is counted under the same name it is answered by.
struct Route {
    std::string operation;
    std::vector<std::string> parts; // the path's segments after the route's fixed ones, decoded
};

// Splits after the leading slash and keeps empty segments: "/jobs/h/n/7" gives 4 parts,
// "/jobs/h/n/7/" gives 5 with an empty last one, so a trailing slash matches no job route. An
// empty path gives no parts.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        // find returns npos for the last segment; the min turns that into the end of the path, and
        // the next start then lies past it and ends the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "/jobs/h/n/7" (3 parts) and "/jobs/h/n/7/messages": which route and its decoded parts.
Route route(const std::string& path) {
    if (path == "/" || path == "/producers")
        return {"page", {}};
    if (path == "/metrics")
        return {"metrics", {}};
    if (path == "/healthz")
        return {"healthz", {}};
    if (path == "/api/v1/jobs")
        return {"api_jobs", {}};
    if (path == "/api/v1/producers")
        return {"api_producers", {}};
    if (path == "/api/v1/checks")
        return {"api_checks", {}};
    if (path == "/api/v1/alerts")
        return {"api_alerts", {}};
    const std::vector<std::string> parts = segments(path);
    // Decoding comes after the split, so a "%2F" inside a host, name or id stays within its part
    // instead of adding a segment. The callers check parts.size() first, because this indexes
    // without a bound check.
    const auto decoded = [&](std::size_t from, std::size_t count) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < from + count; ++i)
            out.push_back(percentDecoded(parts[i], false));
        return out;
    };
    // The file name is passed on as it stands in the path, undecoded; it is only a key for
    // findWebAsset, not a path on disk.
    if (parts.size() == 2 && parts[0] == "static")
        return {"static", {parts[1]}};
    if (parts.size() == 4 && parts[0] == "jobs")
        return {"page", decoded(1, 3)};
    if (parts.size() == 3 && parts[0] == "names")
        return {"page", decoded(1, 2)};
    // The count of parts decides, not the last word: "/api/v1/jobs/h/n/messages" has 6 parts and
    // is the job with the id "messages", while 7 parts ending in "messages" ask for a job's
    // messages. Longer paths fall through to not_found.
    if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "jobs") {
        if (parts.size() == 6)
            return {"api_job", decoded(3, 3)};
        if (parts.size() == 7 && parts[6] == "messages")
            return {"api_messages", decoded(3, 3)};
    }
    if (parts.size() == 5 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "checks")
        return {"api_check", decoded(3, 2)};
    if (parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "names" &&
        parts[5] == "runs")
        return {"api_runs", decoded(3, 2)};
    return {"not_found", {}};
}

// With default-src 'self' a browser runs no inline script or style, so the pages must load theirs
// from /static/. Data is no-store, as it can differ by user and moment; built-in files are
// no-cache, so a browser may keep them but must revalidate before use.
void addCommonHeaders(HttpResponse& response, bool data) {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; frame-ancestors 'none'");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", data ? "no-store" : "no-cache");
}

HttpResponse jsonResponse(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    // jsonText rather than a plain dump(), which throws on bytes that are not UTF-8; both stored
    // texts and request texts echoed in errors can hold such bytes.
    response.body = jsonText(body) + "\n";
    addCommonHeaders(response, true);
    return response;
}

HttpResponse jsonError(int status, const std::string& message) {
    return jsonResponse(status, {{"error", message}});
}

HttpResponse textResponse(int status, const std::string& contentType, std::string body) {
    HttpResponse response;
    response.status = status;
    response.contentType = contentType;
    response.body = std::move(body);
    addCommonHeaders(response, true);
    return response;
}

// Goes by the text after the last dot, so "app.min.js" is a script. Since nosniff is sent,
// browsers refuse a script or style sheet with the wrong type: a new kind of asset needs its
// extension here.
std::string contentTypeOf(const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (extension == "html")
        return "text/html; charset=utf-8";
    if (extension == "js")
        return "text/javascript; charset=utf-8";
    if (extension == "css")
        return "text/css; charset=utf-8";
    if (extension == "svg")
        return "image/svg+xml";
    return "application/octet-stream";
}

HttpResponse asset(const std::string& name) {
    const WebAsset* found = findWebAsset(name);
    if (!found)
        return textResponse(404, "text/plain; charset=utf-8", "not found\n");
    HttpResponse response;
    response.contentType = contentTypeOf(name);
    // Copied by size, since the data is raw bytes that may hold zeros.
    response.body.assign(reinterpret_cast<const char*>(found->data), found->size);
    addCommonHeaders(response, false);
    return response;
}

// The query's parameters, each at most once and each one of `allowed`.
std::map<std::string, std::string> checkedParameters(const std::string& query,
                                                     const std::set<std::string>& allowed) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : parseQuery(query)) {
        // With an empty `allowed` set this refuses every parameter, which is how the routes
        // without parameters use it.
        if (!allowed.count(name))
            throw BadQuery("unknown parameter: " + name);
        // emplace leaves the first value in place and reports the repeat, so "limit=5&limit=9" is
        // refused instead of one of the two silently winning.
        if (!out.emplace(name, value).second)
            throw BadQuery("parameter given more than once: " + name);
    }
    return out;
}

// An absent parameter and an empty one look the same to the callers, so "state=" means no state
// filter.
std::string valueOr(const std::map<std::string, std::string>& parameters, const std::string& name) {
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

ListQuery listQuery(const std::map<std::string, std::string>& parameters) {
    ListQuery query;
    const auto found = parameters.find("limit");
    if (found != parameters.end()) {
        const std::string& text = found->second;
        std::size_t limit = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        // from_chars takes no sign or leading space for an unsigned number and reports overflow,
        // and the end check refuses trailing text: "-5", "+5", "10x", "0" and "1001" all get 400.
        // An empty "limit=" is refused too; only leaving it out gives the default of 100.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || limit < 1 ||
            limit > JobViews::maxLimit) {
            throw BadQuery("limit must be an integer from 1 to " +
                           std::to_string(JobViews::maxLimit) + ", not " + text);
        }
        query.limit = limit;
    }
    // Passed on unchecked: the cursor's form belongs to the views, which throw BadQuery for one
    // they do not know.
    query.before = valueOr(parameters, "before");
    return query;
}

JobQuery jobQuery(const std::map<std::string, std::string>& parameters) {
    JobQuery query;
    // Assigns only the ListQuery part; state, outcome and text are filled in below.
    static_cast<ListQuery&>(query) = listQuery(parameters);
    query.state = valueOr(parameters, "state");
    if (!query.state.empty() && query.state != "running" && query.state != "finished" &&
        query.state != "lost") {
        throw BadQuery("state must be running, finished or lost, not " + query.state);
    }
    query.outcome = valueOr(parameters, "outcome");
    if (!query.outcome.empty() && query.outcome != "ok" && query.outcome != "failed" &&
        query.outcome != "requeued")
        throw BadQuery("outcome must be ok, failed or requeued, not " + query.outcome);
    query.text = valueOr(parameters, "q");
    if (query.text.size() > maxFilterBytes)
        throw BadQuery("q is longer than " + std::to_string(maxFilterBytes) + " bytes");
    return query;
}

AlertsListed alertsListed(const std::map<std::string, std::string>& parameters) {
    const std::string delivery = valueOr(parameters, "delivery");
    if (delivery.empty())
        return AlertsListed::all;
    if (delivery != "undelivered")
        throw BadQuery("delivery must be undelivered, not " + delivery);
    return AlertsListed::undelivered;
}

// Needs three decoded parts in the order host, name, id, which route() gives for api_job and
// api_messages.
JobKey jobKey(const std::vector<std::string>& parts) {
    return {parts[0], parts[1], parts[2]};
}

} // namespace

std::string WebHandler::operation(const std::string& path) {
    return route(path).operation;
}

HttpResponse WebHandler::handle(const HttpRequest& request) const {
    // Checked before routing, so even an unknown path gets 405 for another method, HEAD included.
    // HTTP requires the Allow header with that status.
    if (request.method != "GET") {
        HttpResponse response = textResponse(405, "text/plain; charset=utf-8", "only GET\n");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    const Route found = route(request.path);
    // Four kinds of path share the operation "page" and are told apart by the path again. What is
    // neither "/", "/names/..." nor "/producers" can only be a job's page. The decoded parts are
    // not used here.
    if (found.operation == "page") {
        if (request.path == "/")
            return asset("jobs.html");
        if (request.path.rfind("/names/", 0) == 0)
            return asset("name.html");
        return asset(request.path == "/producers" ? "producers.html" : "job.html");
    }
    if (found.operation == "static")
        return asset(found.parts[0]);
    if (found.operation == "metrics")
        return textResponse(200, Metrics::contentType, metrics_.exposition());
    if (found.operation == "healthz") {
        const auto reason = views_.unhealthy(healthTimeoutMilliseconds);
        return reason ? textResponse(503, "text/plain; charset=utf-8", *reason + "\n")
                      : textResponse(200, "text/plain; charset=utf-8", "ok\n");
    }
    // Must come before the "/api/" test below, which is left with the paths under /api/ that match
    // no route and answers them in JSON like the rest of the API.
    if (found.operation.rfind("api_", 0) == 0)
        return api(request.path, request.query, request.user);
    if (request.path.rfind("/api/", 0) == 0)
        return jsonError(404, "no such resource: " + request.path);
    return textResponse(404, "text/plain; charset=utf-8", "not found\n");
}

std::optional<std::string> WebHandler::producerOwner(const std::string& user) const {
    if (!users_)
        return std::nullopt;
    // Holding the shared_ptr keeps this set of users, and so `found`, alive to the end of the call
    // even if the holder moves on to a newer one.
    const std::shared_ptr<const Users> current = users_->current();
    const User* found = current->find(user);
    if (found && found->admin)
        return std::nullopt;
    // A user the current set does not hold is treated like one without the admin flag: limited to
    // their own producers.
    return user;
}

// A default RowScope covers every row. Jobs::own narrows it only when there are users and this one
// is no admin; without users producerOwner gives none and everyone sees all jobs.
RowScope WebHandler::jobScope(const std::string& user) const {
    if (jobs_ == Jobs::shared)
        return RowScope();
    const std::optional<std::string> owner = producerOwner(user);
    return owner ? RowScope::ownedBy(*owner) : RowScope();
}

HttpResponse WebHandler::api(const std::string& path, const std::string& query,
                             const std::string& user) const {
    const Route found = route(path);
    const RowScope scope = jobScope(user);
    const JobViews views = views_.seenBy(scope);
    // Scoped like the job views, so a user's checks and runs rest on the same rows as their jobs.
    // It lives until the answer is made, as checksApi gets a pointer to it.
    std::optional<CheckViews> checks;
    if (checks_)
        checks.emplace(checks_->seenBy(scope));
    try {
        if (found.operation == "api_jobs")
            return jsonResponse(200, views.jobs(jobQuery(checkedParameters(
                                         query, {"state", "outcome", "q", "limit", "before"}))));
        // Limited by producerOwner and not by `scope`: even with Jobs::shared, a user who is no
        // admin sees only their own producers.
        if (found.operation == "api_producers")
            return jsonResponse(200, views.producers(listQuery(checkedParameters(
                                         query, {"limit", "before"})), producerOwner(user)));
        if (found.operation == "api_checks" || found.operation == "api_check" ||
            found.operation == "api_runs")
            return checksApi(checks ? &*checks : nullptr, found.operation, found.parts, query);
        if (found.operation == "api_alerts") {
            if (!alerts_)
                return jsonError(404, "alerts are not served");
            // An alert tells of a job (its name, reason and output lines) whoever's producers
            // wrote it: with private jobs, the alerts are the admins' only.
            if (!scope.everyRow())
                return jsonError(403, "with private jobs, only an admin sees the alerts");
            const auto parameters = checkedParameters(query, {"limit", "before", "delivery"});
            return jsonResponse(200, alerts_->alerts(listQuery(parameters), alertsListed(parameters)));
        }
        if (found.operation == "api_job") {
            // Called for its exception alone: this route takes no parameters, so any gives 400.
            checkedParameters(query, {});
            const auto job = views.job(jobKey(found.parts));
            return job ? jsonResponse(200, *job) : jsonError(404, "no such job");
        }
        // What is left is api_messages. A new "api_" operation needs its own branch above, or it
        // would be answered as messages and jobKey would expect three parts.
        const ListQuery list = listQuery(checkedParameters(query, {"limit", "before"}));
        const auto messages = views.messages(jobKey(found.parts), list);
        // Null covers both a job that does not exist and one outside the user's scope, so the two
        // answers are alike.
        return messages ? jsonResponse(200, *messages) : jsonError(404, "no such job");
    } catch (const BadQuery& e) {
        // BadQuery is a std::runtime_error, so it has to be caught before std::exception, or bad
        // parameters would give 500.
        return jsonError(400, e.what());
    } catch (const ServletError& e) {
        return jsonError(503, e.what());
    } catch (const StorageError& e) {
        return jsonError(e.unavailable() ? 503 : 500, e.what());
    } catch (const std::exception& e) {
        // The text of an unforeseen exception is kept out of the answer; the handlers above send
        // theirs.
        return jsonError(500, "internal error");
    }
}

HttpResponse WebHandler::checksApi(const CheckViews* checks, const std::string& operation,
                                   const std::vector<std::string>& parts,
                                   const std::string& query) const {
    if (!checks)
        return jsonError(404, "checks are not served");
    if (operation == "api_checks")
        return jsonResponse(200, checks->checks(listQuery(checkedParameters(query, {"limit", "before"}))));
    // Both remaining operations carry exactly two decoded parts, host and name.
    const JobName name{parts[0], parts[1]};
    if (operation == "api_check") {
        checkedParameters(query, {});
        const auto check = checks->check(name);
        return check ? jsonResponse(200, *check) : jsonError(404, "no check watches this name");
    }
    // The remaining operation, api_runs. Null means an unknown name, unlike a null check above,
    // which only says that no check covers it.
    const auto runs = checks->runs(name, listQuery(checkedParameters(query, {"limit", "before"})));
    return runs ? jsonResponse(200, *runs) : jsonError(404, "no such name");
}

} // namespace servlet
} // namespace vrk
