// -*- C++ -*-
// Test support: environment variables set for the life of an object.
#ifndef TOLV_TESTS_SUPPORT_SCOPEDENVIRONMENT_H_
#define TOLV_TESTS_SUPPORT_SCOPEDENVIRONMENT_H_

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolv::test {

// Sets (a value) or unsets (nullopt) each named variable; the destructor gives every one its
// earlier value, or its absence, back, in the reverse order.
class ScopedEnvironment {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;

  explicit ScopedEnvironment(std::initializer_list<Setting> settings) {
    for (const Setting& setting : settings) set(setting.first, setting.second);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  std::vector<Setting> saved_;
};

}  // namespace tolv::test

#endif  // TOLV_TESTS_SUPPORT_SCOPEDENVIRONMENT_H_
