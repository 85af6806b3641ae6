// Recording the changes: the state, the alert and its deliveries in one transaction.
#include "alerts/AlertRecorder.h"

#include <algorithm>

namespace vrk {
namespace servlet {

namespace {

constexpr CheckState allStates[] = {CheckState::up,   CheckState::running, CheckState::failed,
                                    CheckState::lost, CheckState::late,    CheckState::overdue,
                                    CheckState::fresh};

long long milliseconds(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

std::optional<CheckState> checkStateNamed(const std::string& name) {
    for (const CheckState state : allStates) {
        if (name == checkStateName(state))
            return state;
    }
    return std::nullopt;
}

bool AlertRecorder::leading(std::map<JobName, CheckState>& recorded, bool& resumed) {
    const bool leading = log_.leading();
    const unsigned long tenure = log_.tenure();
    std::lock_guard<std::mutex> lock(mutex_);
    resumed = leading && (!leading_ || tenure != tenure_);
    leading_ = leading;
    tenure_ = tenure;
    if (!resumed)
        return leading;
    alerted_.clear();
    for (const RecordedCheck& check : log_.checks()) {
        const auto state = checkStateNamed(check.state);
        if (!state)
            continue;
        const JobName job{check.host, check.name};
        recorded[job] = *state;
        if (!check.alerted.empty())
            alerted_[job] = check.alerted;
    }
    return leading;
}

std::vector<TailLine> AlertRecorder::tailOf(const JobName& job, const std::string& jobId) const {
    const std::string arrival = store_.arrivalColumn();
    const ResultTable table = store_.read(
        "SELECT \"kind\", \"value\" FROM \"quibJobExOutMessage\" WHERE \"quibDatabaseHost\" = $1"
        " AND \"quibDatabaseName\" = $2 AND \"quibJobId\" = $3 AND \"kind\" IN ('stdout', 'stderr')"
        " ORDER BY " + arrival + " DESC LIMIT " + std::to_string(tailLines),
        {job.host, job.name, jobId});
    std::vector<TailLine> lines;
    for (const auto& row : table.rows)
        lines.push_back({row[0].value_or(""), row[1].value_or("")});
    std::reverse(lines.begin(), lines.end());
    return lines;
}

std::optional<NewAlert> AlertRecorder::alertFor(const StateChange& change, const Check& check,
                                                const Run* newest,
                                                const std::string& alerted) {
    const bool alert = alerting(change.to);
    if (check.channels.empty() || (!alert && !(recovering(change.to) && !alerted.empty())))
        return std::nullopt;
    AlertFacts facts{newAlertId(), alert ? "alert" : "recovery", &change, &check,
                     newest, {}, baseUrl_};
    if (facts.run)
        facts.tail = tailOf(change.job, facts.run->jobId);
    AlertJson document = alertDocument(facts);
    if (!alerted.empty())
        document["alertedState"] = alerted; // what a recovery or a new bad state ends
    return NewAlert{facts.id, facts.kind, checkStateName(change.to), document.dump(),
                    check.channels};
}

void AlertRecorder::record(const StateChange& change, const Check& check, const Run* newest) {
    std::string alerted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = alerted_.find(change.job);
        if (found != alerted_.end())
            alerted = found->second;
    }
    RecordedChange recorded;
    recorded.alert = alertFor(change, check, newest, alerted);
    std::string nowAlerted = alerted;
    if (alerting(change.to) && recorded.alert)
        nowAlerted = checkStateName(change.to);
    else if (recovering(change.to))
        nowAlerted.clear();
    recorded.check = {change.job.host, change.job.name, checkStateName(change.to), change.reason,
                      milliseconds(change.at), nowAlerted};
    log_.record(recorded);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (nowAlerted.empty())
            alerted_.erase(change.job);
        else
            alerted_[change.job] = nowAlerted;
    }
    if (recorded.alert && recorded_)
        recorded_();
}

} // namespace servlet
} // namespace vrk
