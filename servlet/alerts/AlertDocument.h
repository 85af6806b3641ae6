// -*- C++ -*-
#ifndef TOLV_SERVLET_ALERTS_ALERTDOCUMENT_
#define TOLV_SERVLET_ALERTS_ALERTDOCUMENT_

#include "checks/Evaluator.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vrk {
namespace servlet {

using AlertJson = nlohmann::ordered_json;

/// Whether a change into `state` alerts (failed, lost, late, overdue), and
/// whether one into it ends an alerted episode (up, running).
bool alerting(CheckState state);
bool recovering(CheckState state);

/// A fresh alert id: 32 hex digits from the system's random source.
std::string newAlertId();

/// One line of a run's output tail: its stream ("stdout", "stderr") and text.
struct TailLine {
    std::string stream;
    std::string text;
};

/// What an alert is made of, before it is written as a document.
struct AlertFacts {
    std::string id;
    std::string kind; // "alert" or "recovery"
    const StateChange* change;
    const Check* check;
    const Run* run; // the newest run, or null
    std::vector<TailLine> tail;
    std::string baseUrl; // "http://host:port": the run's page is under it
};

/// The alert document every channel is sent, as JSON: id, kind, check,
/// host, name, state, previousState (null at a name's first evaluation),
/// reason, jobId, start (ISO 8601 with offset when the stored start is a
/// time, else as stored), duration (seconds), exitStatus, failure (a failed run's
/// failure in words: "exit status 3"), output (the tail's
/// lines, oldest first), time (ISO 8601 with offset in the check's zone) and
/// url (the run's page) and nameUrl (the job name's page); what a run does
/// not have is null.
AlertJson alertDocument(const AlertFacts& facts);

/// "/jobs/<host>/<name>/<id>" and "/names/<host>/<name>", each part
/// percent-encoded.
std::string runPath(const std::string& host, const std::string& name, const std::string& id);
std::string namePath(const std::string& host, const std::string& name);

/// "[tolv] nightly-backup failed on node7: exit 3": the name, the state, the
/// host and, for a failed run, its failure in short; a recovery says
/// "recovered (up)".
std::string alertSubject(const AlertJson& document);
/// The plain text body of an e-mail: one "field: value" line each, then the
/// output lines.
std::string alertText(const AlertJson& document);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ALERTS_ALERTDOCUMENT_
