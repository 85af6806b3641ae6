// The alerts and their deliveries as JSON, a page at a time by the alerts' sequence.
#include "web/AlertViews.h"

#include <charconv>
#include <ctime>

namespace vrk {
namespace servlet {

namespace {

// The whole text must be one positive number. from_chars skips no space and takes no plus sign, so
// " 12", "+12" and "12x" are refused, as are "0", an empty text and a number too large for long
// long.
long long alertCursor(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0)
        throw BadQuery("before is not a cursor of this list: " + text);
    return value;
}

Json isoTime(const std::optional<long long>& milliseconds) {
    if (!milliseconds)
        return nullptr;
    // The division drops the milliseconds: 1500 becomes second 1, written 1970-01-01T00:00:01Z.
    const std::time_t seconds = static_cast<std::time_t>(*milliseconds / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's struct, so threads share no buffer as they would with gmtime.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Json deliveryObject(const DeliveryView& delivery) {
    return {{"channel", delivery.channel},
            {"state", delivery.state},
            {"attempts", delivery.attempts},
            {"delivered", isoTime(delivery.delivered)},
            {"nextAttempt", isoTime(delivery.nextAttempt)},
            {"lastError", delivery.lastError.empty() ? Json(nullptr) : Json(delivery.lastError)}};
}

Json alertObject(const AlertView& alert) {
    Json object = {{"id", alert.id},       {"kind", alert.kind},
                   {"host", alert.host},   {"name", alert.name},
                   {"state", alert.state}, {"created", isoTime(alert.created)}};
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object. Such an alert is still listed, with the fields set above and its deliveries.
    const Json document = Json::parse(alert.document, nullptr, false);
    if (document.is_object()) {
        // Only these fields pass from the stored document into the reply. None of them is a key
        // set above, so the document cannot replace the alert's own id or state.
        for (const char* field : {"check", "previousState", "reason", "jobId", "start", "duration",
                                  "exitStatus", "failure", "output", "time", "url", "nameUrl"}) {
            if (document.contains(field))
                object[field] = document[field];
        }
    }
    Json deliveries = Json::array();
    for (const DeliveryView& delivery : alert.deliveries)
        deliveries.push_back(deliveryObject(delivery));
    object["deliveries"] = deliveries;
    return object;
}

} // namespace

Json AlertViews::alerts(const ListQuery& query, AlertsListed listed) const {
    const std::optional<long long> before =
        query.before.empty() ? std::nullopt : std::optional<long long>(alertCursor(query.before));
    // One alert more than the page holds is asked for, to learn whether another page follows. With
    // a limit of 20 and 21 found, 20 are listed and `next` is the sequence of the 20th; with 20
    // found, `next` is null.
    const std::vector<AlertView> found = log_.alerts(before, query.limit + 1, listed);
    Json list = Json::array();
    for (std::size_t i = 0; i < found.size() && i < query.limit; ++i)
        list.push_back(alertObject(found[i]));
    const bool more = found.size() > query.limit;
    return {{"alerts", list},
            {"next", more ? Json(std::to_string(found[query.limit - 1].sequence)) : Json(nullptr)}};
}

} // namespace servlet
} // namespace vrk
