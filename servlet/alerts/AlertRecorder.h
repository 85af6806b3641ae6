// -*- C++ -*-
#ifndef TOLV_SERVLET_ALERTS_ALERTRECORDER_
#define TOLV_SERVLET_ALERTS_ALERTRECORDER_

#include "alerts/AlertDocument.h"
#include "store/AlertLog.h"

#include <functional>
#include <map>
#include <mutex>

namespace vrk {
namespace servlet {

/// The evaluator's recorder: each change of a name's state is written to the
/// alert log with what it alerts, in one transaction, and `recorded` is
/// called after (to wake the delivery worker).
///
/// A change into failed, lost, late or overdue makes an alert for every
/// channel of its check; a change into up or running makes a recovery for
/// them when the episode was alerted (and ends it); a change into new makes
/// neither. The alert's document holds the newest run's fields and the last
/// tailLines lines of its output tail (the stdout and stderr messages).
class AlertRecorder : public StateRecorder {
public:
    static constexpr std::size_t tailLines = 10;

    AlertRecorder(Store& store, AlertLog& log, std::string baseUrl,
                  std::function<void()> recorded = {})
        : store_(store), log_(log), baseUrl_(std::move(baseUrl)), recorded_(std::move(recorded)) {}

    bool leading(std::map<JobName, CheckState>& recorded, bool& resumed) override;
    void record(const StateChange& change, const Check& check, const Run* newest) override;

private:
    std::vector<TailLine> tailOf(const JobName& job, const std::string& jobId) const;
    std::optional<NewAlert> alertFor(const StateChange& change, const Check& check,
                                     const Run* newest, const std::string& alerted);

    Store& store_;
    AlertLog& log_;
    const std::string baseUrl_;
    const std::function<void()> recorded_;
    std::mutex mutex_; // guards the below
    bool leading_ = false;
    unsigned long tenure_ = 0; // the log's, when last asked
    std::map<JobName, std::string> alerted_; // the alerted state of each open episode
};

/// The check state of a name ("up", ..., "new"), if it is one.
std::optional<CheckState> checkStateNamed(const std::string& name);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ALERTS_ALERTRECORDER_
