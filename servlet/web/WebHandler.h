// -*- C++ -*-
#ifndef TOLV_SERVLET_WEBHANDLER_
#define TOLV_SERVLET_WEBHANDLER_

#include "access/UsersHolder.h"
#include "http/HttpMessage.h"
#include "web/AlertViews.h"
#include "web/CheckViews.h"
#include "web/JobViews.h"
#include "metrics/Metrics.h"

#include <string>

namespace vrk {
namespace servlet {

/// The servlet's read-only web side, next to the producer operations:
///
///   /                                   the Jobs page
///   /jobs/<host>/<name>/<id>            one job's page (each part percent-encoded)
///   /names/<host>/<name>                a job name's page: its check, runs and durations
///   /producers                          the active producers' page
///   /static/<file>                      the pages' script, style sheet and icon
///   /api/v1/jobs?state=&outcome=&q=&limit=&before=
///   /api/v1/jobs/<host>/<name>/<id>
///   /api/v1/jobs/<host>/<name>/<id>/messages?limit=&before=
///   /api/v1/producers?limit=&before=
///   /api/v1/checks?limit=&before=       the checks of the job names (CheckViews)
///   /api/v1/checks/<host>/<name>
///   /api/v1/names/<host>/<name>/runs?limit=&before=
///   /api/v1/alerts?limit=&before=       the alerts and their deliveries (AlertViews)
///   /metrics                            the metrics, text exposition format 0.0.4
///   /healthz                            200 "ok", or 503 with the reason
///
/// Only GET is served (405 otherwise). Bad parameters (an unknown or repeated
/// name, a limit outside 1..1000, an unknown state, a foreign cursor) get 400
/// with {"error": "..."}; an unknown job 404; a store that cannot answer in
/// time 503. Every answer carries Content-Security-Policy: default-src 'self';
/// frame-ancestors 'none', X-Frame-Options: DENY and X-Content-Type-Options:
/// nosniff; data (JSON, metrics, health) is sent
/// with Cache-Control: no-store. The pages are files built into the program.
///
/// With `users`, /api/v1/producers (and so the producers page) lists only
/// the producers of the request's user, or every producer for a user with
/// the flag "admin"; the metrics are the same for every user. Without users
/// it lists every producer. The jobs, their messages, the checks and the runs
/// of names are every user's (Jobs::shared), or with users and Jobs::own
/// only those of the rows the request's user stored (JobViews::seenBy,
/// CheckViews::seenBy); an admin sees all.
class WebHandler {
public:
    /// Whose jobs a user sees.
    enum class Jobs { shared, own };

    /// Without `checks` the check routes answer 404. With `users`, a user sees only their own
    /// producers (and with Jobs::own their own jobs) unless the users file, as `users` holds it
    /// when the request is answered, makes them an admin.
    WebHandler(const JobViews& views, const Metrics& metrics, const CheckViews* checks = nullptr,
               const UsersHolder* users = nullptr, Jobs jobs = Jobs::shared)
        : views_(views), metrics_(metrics), checks_(checks), users_(users), jobs_(jobs) {}

    /// Before the first request: /api/v1/alerts answers from `alerts` (404 without).
    void serveAlerts(const AlertViews& alerts) { alerts_ = &alerts; }

    HttpResponse handle(const HttpRequest& request) const;

    /// The name a request to this side is counted under in the request
    /// metrics: "page", "static", "api_jobs", "api_job", "api_messages",
    /// "api_producers", "api_checks", "api_check", "api_runs", "api_alerts", "metrics",
    /// "healthz" or "not_found".
    static std::string operation(const std::string& path);

private:
    HttpResponse api(const std::string& path, const std::string& query,
                     const std::string& user) const;
    HttpResponse checksApi(const CheckViews* checks, const std::string& operation,
                           const std::vector<std::string>& parts, const std::string& query) const;
    // Whose producers `user` sees: none for every producer.
    std::optional<std::string> producerOwner(const std::string& user) const;
    // Whose rows the job views show `user`.
    RowScope jobScope(const std::string& user) const;

    const JobViews& views_;
    const Metrics& metrics_;
    const CheckViews* checks_;
    const UsersHolder* users_;
    Jobs jobs_;
    const AlertViews* alerts_ = nullptr;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_WEBHANDLER_
