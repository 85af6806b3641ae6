#include "MonitorProducers.h"

#include "ReportText.h"

#include <info/CircularBufferProducer>
#include <info/MsgCat>
#include <info/ResultSet>
#include <info/TolvException>
#include <info/XMLConverter>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>

using vrk::info::CircularBufferProducer;

namespace {

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";

const char* tableName(RowTable table) { return table == RowTable::Info ? kInfoTable : kMessageTable; }

SendResult failure(const std::string& text, const std::string& reason) {
    return {classifyFailure(text, vrk::info::MsgCat::MSG20), reason};
}

/// What the API writes on std::cout while it lives, kept off tolv-run's standard output (the
/// command's): setRemoteBufferSize reports its failure there, and logs it below the INFO records
/// that FailureWatch sees.
class CapturedCout {
public:
    CapturedCout() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CapturedCout() { std::cout.rdbuf(saved_); }
    CapturedCout(const CapturedCout&) = delete;
    CapturedCout& operator=(const CapturedCout&) = delete;

    /// The failure the API wrote after `prefix`, when it wrote one.
    std::optional<std::string> failureAfter(const std::string& prefix) const {
        const std::string text = captured_.str();
        const std::size_t at = text.find(prefix);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        std::string reason = text.substr(at + prefix.size());
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        return reason;
    }

private:
    std::ostringstream captured_;
    std::streambuf* const saved_;
};

} // namespace

/// A circular buffer producer whose local buffer holds a whole batch: the rows of sendAll() go
/// out in one request, however many there are (up to the buffer's size).
class BatchProducer : public CircularBufferProducer {
public:
    BatchProducer(const std::string& table, const std::string& predicate)
        : CircularBufferProducer(table, predicate, 0) {
        setLocalBufferSize(static_cast<int>(MonitorProducers::maxBatchRows));
    }
    ~BatchProducer() override = default;

    void sendAll(const std::vector<std::string>& rows) {
        for (const std::string& row : rows) {
            insert(row);
        }
        flushLocalBuffer();
    }

    /// Its withdrawal will send nothing: without a servlet location the request fails before it
    /// is made (and is logged as a failed withdrawal).
    void forget() { servletName.clear(); }
};

std::string intervalText(long totalSeconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%04ld%02ld%02ld%02ld", totalSeconds / 86400,
                  totalSeconds / 3600 % 24, totalSeconds / 60 % 60, totalSeconds % 60);
    return text;
}

MonitorProducers::MonitorProducers(FailureWatch& watch, std::string predicate,
                                   long heartbeatSeconds, int messageBufferSize)
    : watch_(watch), predicate_(std::move(predicate)), interval_(intervalText(3 * heartbeatSeconds)),
      messageBufferSize_(messageBufferSize) {}

MonitorProducers::~MonitorProducers() = default;

std::unique_ptr<BatchProducer>& MonitorProducers::slot(RowTable table) {
    return table == RowTable::Info ? info_ : messages_;
}

bool MonitorProducers::registered(RowTable table) const {
    return (table == RowTable::Info ? info_ : messages_) != nullptr;
}

SendResult MonitorProducers::outcome() const {
    return watch_.failed() ? failure(watch_.text(), watch_.reason()) : SendResult{};
}

SendResult MonitorProducers::registerProducer(RowTable table) {
    std::unique_ptr<BatchProducer>& producer = slot(table);
    if (producer) {
        producer->forget();
        producer.reset();
    }
    std::unique_ptr<BatchProducer> fresh;
    try {
        fresh = std::make_unique<BatchProducer>(tableName(table), predicate_);
    } catch (const vrk::info::TolvException& e) {
        return failure(e.what(), reportChain(e.what()));
    }
    SendResult set = configure(*fresh, table);
    if (!set.ok()) {
        // Withdrawn at once (its destructor): the servlet's default lease would outlive the run.
        fresh.reset();
        return set;
    }
    producer = std::move(fresh);
    return {};
}

/// The termination interval, and for the messages the remote buffer size, of a fresh producer.
SendResult MonitorProducers::configure(BatchProducer& producer, RowTable table) {
    watch_.clear();
    producer.setTerminationInterval(interval_);
    if (watch_.failed() || table != RowTable::Messages) {
        return outcome();
    }
    const CapturedCout captured;
    producer.setRemoteBufferSize(messageBufferSize_);
    if (const std::optional<std::string> text = captured.failureAfter("setRemoteBufferSize error: ")) {
        if (!watch_.failed()) {
            return failure(*text, reportChain(withoutDocument(*text)));
        }
    }
    return outcome();
}

SendResult MonitorProducers::send(RowTable table, const std::vector<std::string>& rows) {
    std::unique_ptr<BatchProducer>& producer = slot(table);
    if (!producer) {
        return {SendFailure::UnknownProducer, "not registered"};
    }
    watch_.clear();
    producer->sendAll(rows);
    return outcome();
}

SendResult MonitorProducers::keepAlive() {
    if (!info_) {
        return {SendFailure::UnknownProducer, "not registered"};
    }
    watch_.clear();
    info_->getStatus();
    return outcome();
}

std::optional<long> MonitorProducers::storedInfoRows() {
    if (!info_) {
        return std::nullopt;
    }
    watch_.clear();
    const std::string reply =
        info_->execute(std::string("SELECT count(*) FROM ") + kInfoTable + " " + predicate_);
    if (watch_.failed() || vrk::info::XMLConverter::isExceptionReply(reply)) {
        return std::nullopt;
    }
    try {
        vrk::info::XMLConverter converter;
        vrk::info::ResultSet result = converter.convertXMLResponse(reply);
        if (result.next() && result.getMetaData().getColumnCount() >= 1) {
            return result.getInt(1);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

SendResult MonitorProducers::withdraw() {
    SendResult first;
    for (std::unique_ptr<BatchProducer>* producer : {&info_, &messages_}) {
        if (!*producer) {
            continue;
        }
        watch_.clear();
        producer->reset();
        if (first.ok() && watch_.failed()) {
            first = outcome();
        }
    }
    return first;
}
