#include "MonitorProducers.h"

#include "ReportText.h"

#include <info/CircularBufferProducer>
#include <info/MsgCat>
#include <info/ResultSet>
#include <info/TolvException>
#include <info/XMLConverter>

#include <cstdio>
#include <exception>

using vrk::info::CircularBufferProducer;

namespace {

const char* const kInfoTable = "quibJobExOutStandardInfo";
const char* const kMessageTable = "quibJobExOutMessage";

const char* tableName(RowTable table) { return table == RowTable::Info ? kInfoTable : kMessageTable; }

SendResult failure(const std::string& text, const std::string& reason) {
    return {classifyFailure(text, vrk::info::MsgCat::MSG20), reason};
}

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
    try {
        auto fresh = std::make_unique<BatchProducer>(tableName(table), predicate_);
        fresh->setTerminationInterval(interval_);
        if (table == RowTable::Messages) {
            fresh->setRemoteBufferSize(messageBufferSize_);
        }
        producer = std::move(fresh);
        return {};
    } catch (const vrk::info::TolvException& e) {
        return failure(e.what(), reportChain(e.what()));
    }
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
