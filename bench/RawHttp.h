// -*- C++ -*-
#ifndef TOLV_BENCH_RAWHTTP_H_
#define TOLV_BENCH_RAWHTTP_H_

#include <cstddef>
#include <memory>
#include <string>


namespace tolv::bench {

// The floor of one request: connect to 127.0.0.1:port, write a GET of `target` with
// "Connection: close", read until the server closes. Returns the number of bytes read.
std::size_t rawSocketGet(int port, const std::string& target);

// A libcurl GET of `url` carrying "Connection: close", as a plain libcurl user would write it.
// Throws std::runtime_error when the transfer fails.
class CurlGet {
 public:
  // With `reuseHandle` one easy handle serves every call (each still opens a new connection);
  // otherwise every call creates and cleans up its own handle.
  explicit CurlGet(bool reuseHandle);
  ~CurlGet();
  CurlGet(const CurlGet&) = delete;
  CurlGet& operator=(const CurlGet&) = delete;

  std::string operator()(const std::string& url);

 private:
  struct Handles;
  bool reuseHandle_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace tolv::bench

#endif
