/*
 * Catches failures that the producers only log, by listening to their log categories. The
 * constructor attaches this appender, _append matches each record against known prefixes, and the
 * result stays until clear is called, so the caller must clear before each call it wants to judge.
 */
#include "FailureWatch.h"

#include "ReportText.h"
#include "SendFailure.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <cstring>

namespace {

const char* const kWatchedCategories[] = {"BaseProducer", "CircularBufferProducer"};

/// The prefixes of the producers' failure records, as they log them.
const char* const kFailurePrefixes[] = {
    "Insert (transmit) error: ", "status error: ", "setTerminationInterval error: ",
    "ConnectException: ", "setRemoteBufferSize error: ", "execute error: "};

constexpr std::size_t kTextBytes = 64 * 1024;

} // namespace

FailureWatch::FailureWatch() : log4cpp::AppenderSkeleton("tolv-run failure watch") {
    for (const char* name : kWatchedCategories) {
        log4cpp::Category& category = log4cpp::Category::getInstance(name);
        // In log4cpp a smaller number is more severe: WARN is 400 and INFO 600, so a smaller
        // priority here would hold INFO records back.
        if (category.getChainedPriority() < log4cpp::Priority::INFO) {
            category.setPriority(log4cpp::Priority::INFO);
            category.setAdditivity(false);
        }
        category.addAppender(*this);
        categories_.push_back(name);
    }
}

FailureWatch::~FailureWatch() {
    // The categories outlive this object and must not keep a pointer to it.
    for (const std::string& name : categories_) {
        log4cpp::Category::getInstance(name).removeAppender(this);
    }
}

void FailureWatch::clear() {
    failed_ = false;
    reason_.clear();
    text_.clear();
}

void FailureWatch::_append(const log4cpp::LoggingEvent& event) {
    for (const char* prefix : kFailurePrefixes) {
        const std::size_t length = std::strlen(prefix);
        // Matches only at the start: "ConnectException: refused" leaves "refused". A later failure
        // replaces an earlier one.
        if (event.message.compare(0, length, prefix) == 0) {
            failed_ = true;
            text_ = event.message.substr(length, kTextBytes);
            reason_ = reportChain(withoutDocument(text_));
            return;
        }
    }
}
