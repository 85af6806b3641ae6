// -*- C++ -*-
// Test helpers: the query parameters of a recorded servlet request, decoded, in the order sent.
#ifndef TOLV_TESTS_PRODUCER_REQUESTPARAMS_H_
#define TOLV_TESTS_PRODUCER_REQUESTPARAMS_H_

#include "FixtureServer.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tolv::test {

using Params = std::vector<std::pair<std::string, std::string>>;

inline std::string percentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The raw query of the request target: the text after "?", empty when there is none.
inline std::string rawQuery(const RecordedRequest& request) {
  const auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

inline Params paramsOf(const RecordedRequest& request) {
  Params params;
  const std::string query = rawQuery(request);
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    params.emplace_back(pair.substr(0, equals),
                        equals == std::string::npos ? std::string() : percentDecoded(pair.substr(equals + 1)));
    start = end + 1;
  }
  return params;
}

inline std::vector<std::string> operationsOf(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> operations;
  for (const auto& request : requests) operations.push_back(request.operation);
  return operations;
}

inline std::vector<RecordedRequest> requestsFor(const FixtureServer& server, const std::string& operation) {
  std::vector<RecordedRequest> matching;
  for (const auto& request : server.requests()) {
    if (request.operation == operation) matching.push_back(request);
  }
  return matching;
}

// The escaping the servlet requests use: letters, digits and "@*-._" stay, every other byte
// becomes "%" and two upper-case hexadecimal digits.
inline std::string escaped(const std::string& value) {
  static const char* const hex = "0123456789ABCDEF";
  std::string result;
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '@' || c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += hex[c >> 4];
      result += hex[c & 15];
    }
  }
  return result;
}

}  // namespace tolv::test

#endif  // TOLV_TESTS_PRODUCER_REQUESTPARAMS_H_
