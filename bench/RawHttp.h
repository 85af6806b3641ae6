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

// A GET of one target over raw sockets, the request built once: each call connects to
// 127.0.0.1:port, writes it, reads the answer until the server closes and returns its body (valid
// until the next call). The cheapest client there is, so that a server's cost is what a benchmark
// of it measures. Throws std::runtime_error when the exchange fails.
//
// With `keepAlive`, the request asks for no close and one connection carries every call (the
// answer read by its Content-Length); a connection the server closed is replaced once per call.
class PreparedGet {
 public:
  PreparedGet(int port, const std::string& target, bool keepAlive = false);
  ~PreparedGet();
  PreparedGet(const PreparedGet&) = delete;
  PreparedGet& operator=(const PreparedGet&) = delete;

  const std::string& operator()();
  // Sends a GET of `target` from now on.
  void retarget(const std::string& target);

 private:
  bool exchange();
  bool readKeptAnswer();
  void disconnect();

  int port_;
  bool keepAlive_;
  int fd_ = -1;
  std::string request_;
  std::string answer_;
  std::string body_;
};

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
