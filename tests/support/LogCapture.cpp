#include "LogCapture.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

#include <algorithm>
#include <mutex>

namespace tolv::test {

namespace {

class CollectingAppender : public log4cpp::AppenderSkeleton {
 public:
  CollectingAppender() : AppenderSkeleton("tolv-test-capture") {}

  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  void close() override {}
  bool reopen() override { return true; }
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(log4cpp::Priority::getPriorityName(event.priority) + " " + event.message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace

struct LogCapture::Impl {
  log4cpp::Category& category;
  log4cpp::Priority::Value oldPriority;
  CollectingAppender appender;

  explicit Impl(const std::string& name)
      : category(log4cpp::Category::getInstance(name)), oldPriority(category.getPriority()) {
    category.setPriority(log4cpp::Priority::DEBUG);
    category.addAppender(appender);
  }

  ~Impl() {
    category.removeAppender(&appender);
    category.setPriority(oldPriority);
  }
};

LogCapture::LogCapture(const std::string& category) : impl_(std::make_unique<Impl>(category)) {}

LogCapture::~LogCapture() = default;

std::vector<std::string> LogCapture::records() const { return impl_->appender.records(); }

bool LogCapture::contains(const std::string& record) const {
  const auto all = records();
  return std::find(all.begin(), all.end(), record) != all.end();
}

std::string LogCapture::text() const {
  std::string joined;
  for (const auto& record : records()) joined += record + "\n";
  return joined;
}

}  // namespace tolv::test
