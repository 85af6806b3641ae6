#include "SendFailure.h"

#include <algorithm>
#include <cstdlib>

namespace {

const char* const kStatusPrefix = "HTTP status ";

/// The status of an answered request (the first "HTTP status <N>" of the text: a refused insert
/// begins with it, an error status without a body is the cause of a transport failure), or 0
/// when the text holds none.
long answeredStatus(const std::string& text) {
    const std::size_t at = text.find(kStatusPrefix);
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtol(text.c_str() + at + std::char_traits<char>::length(kStatusPrefix), nullptr, 10);
}

} // namespace

SendFailure classifyFailure(const std::string& text, const std::string& unknownProducerText) {
    if (!unknownProducerText.empty() && text.find(unknownProducerText) != std::string::npos) {
        return SendFailure::UnknownProducer;
    }
    const long status = answeredStatus(text);
    if (status == 0 || status >= 500 || status == 408 || status == 429) {
        return SendFailure::Unreachable;
    }
    return status == 414 ? SendFailure::TooLarge : SendFailure::Refused;
}

long suspendedSeconds(const ClockReading& before, std::chrono::steady_clock::time_point due,
                      const ClockReading& after, std::chrono::steady_clock::duration threshold) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using std::chrono::steady_clock;
    const steady_clock::duration late = after.steady - std::max(due, before.steady);
    const steady_clock::duration slept =
        duration_cast<steady_clock::duration>(after.wall - before.wall) -
        (after.steady - before.steady);
    const steady_clock::duration suspended = std::max(late, slept);
    if (suspended <= threshold) {
        return 0;
    }
    return static_cast<long>(duration_cast<seconds>(suspended + std::chrono::milliseconds(500)).count());
}
