// -*- C++ -*-
// Test fixture for the producers: a fixture servlet answering every producer operation, the
// .props files naming it, and a capture of the producers' log records.
#ifndef TOLV_TESTS_PRODUCER_PRODUCERFIXTURE_H_
#define TOLV_TESTS_PRODUCER_PRODUCERFIXTURE_H_

#include "FixtureServer.h"
#include "RequestParams.h"

#include <info/CircularBufferProducer>

#include <gtest/gtest.h>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include <memory>
#include <string>
#include <vector>

namespace tolv::test {

struct LogRecord {
  std::string category;
  log4cpp::Priority::Value priority;
  std::string message;
};

// Collects every record of the categories "BaseProducer" and "CircularBufferProducer" at DEBUG
// and above while it lives.
class LogCapture : public log4cpp::AppenderSkeleton {
 public:
  LogCapture() : AppenderSkeleton("tolv-producer-test-capture") {
    for (const char* name : {"BaseProducer", "CircularBufferProducer"}) {
      log4cpp::Category& category = log4cpp::Category::getInstance(name);
      category.setPriority(log4cpp::Priority::DEBUG);
      category.setAdditivity(false);
      category.addAppender(*this);
    }
  }
  ~LogCapture() override {
    for (const char* name : {"BaseProducer", "CircularBufferProducer"}) {
      log4cpp::Category::getInstance(name).removeAppender(this);
    }
  }

  const std::vector<LogRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

  bool has(const std::string& category, log4cpp::Priority::Value priority, const std::string& message) const {
    for (const auto& record : records_) {
      if (record.category == category && record.priority == priority && record.message == message) return true;
    }
    return false;
  }
  // The first record of that category and priority beginning with `prefix`, or "" when none.
  std::string find(const std::string& category, log4cpp::Priority::Value priority,
                   const std::string& prefix) const {
    for (const auto& record : records_) {
      if (record.category == category && record.priority == priority && record.message.rfind(prefix, 0) == 0) {
        return record.message;
      }
    }
    return {};
  }

  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    records_.push_back({event.categoryName, event.priority, event.message});
  }

 private:
  std::vector<LogRecord> records_;
};

inline Behaviour cellReply(const std::string& cell) { return Behaviour::reply(resultSetReply({"id"}, {{cell}})); }

inline Behaviour errorReply(const std::string& message) {
  return Behaviour::reply(exceptionReply({{"T", "S", message, false}}));
}

// A servlet that registers every producer under the id 12 and answers every other operation.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    props.writeProducerProps(server.url("/servlet"));
    props.writeConverterProps();
    answerProducerOperations(server);
  }

  std::unique_ptr<vrk::info::CircularBufferProducer> registered(const std::string& table = "tbl") {
    return std::make_unique<vrk::info::CircularBufferProducer>(table, "WHERE (a='b')", 0);
  }

  // Parameters of the most recent request, which must be for `operation`.
  Params lastParams(const std::string& operation) {
    const RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.operation, operation);
    return paramsOf(request);
  }

  FixtureServer server;
  PropsDir props;
  LogCapture log;
};

}  // namespace tolv::test

#endif  // TOLV_TESTS_PRODUCER_PRODUCERFIXTURE_H_
