// -*- C++ -*-
#ifndef TOLV_SERVLET_ALERTS_SENDERS_
#define TOLV_SERVLET_ALERTS_SENDERS_

#include "alerts/AlertDocument.h"
#include "checks/ChecksFile.h"

#include <chrono>
#include <string>

namespace vrk {
namespace servlet {

/// What an attempt to send an alert came to; `error` holds no URL and no
/// secret (libcurl's words for the failure, or the HTTP status).
struct SendResult {
    bool delivered = false;
    std::string error;
};

/// Sends one alert document (the text stored, so that every attempt sends
/// the same bytes) to a channel, bounded to `timeout`:
///
/// - webhook: POST of the document (application/json); with a secret, the
///   header X-Tolv-Signature: sha256=<hex HMAC-SHA-256 of the body>. A 2xx
///   answer delivers it.
/// - smtp: a plain text mail through libcurl (smtp://, smtps://; smtp://
///   asks for STARTTLS when the server offers it, and insists on it when the
///   URL holds a password), Message-ID <id@tolv>.
/// - alertmanager: POST <url>/api/v2/alerts of the alert with the labels
///   alertname (TolvJobFailed, TolvJobLost, TolvJobLate, TolvJobOverdue),
///   tolv_host, tolv_name and severity ("critical" for failed and lost,
///   "warning" for late and overdue), startsAt the alert's time, and the
///   annotations summary, reason, url (the run's page, else the name's),
///   jobId, check, exitStatus and id; the run's page is the generatorURL. A
///   recovery resolves the alerted state's alert with endsAt now, and a new
///   bad state resolves the one it replaces.
SendResult sendAlert(const Channel& channel, const std::string& document,
                     std::chrono::milliseconds timeout);

/// The pieces, for tests.
std::string hmacSha256Hex(const std::string& key, const std::string& body);
std::string mailMessage(const Channel& channel, const AlertJson& document);
/// The Alertmanager API's body: a JSON array of alerts.
std::string alertmanagerBody(const AlertJson& document);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ALERTS_SENDERS_
