// -*- C++ -*-
#ifndef TOLV_BENCH_LOOPBACKSERVER_H_
#define TOLV_BENCH_LOOPBACKSERVER_H_

#include <atomic>
#include <string>
#include <thread>

namespace tolv::bench {

// A minimal HTTP server on 127.0.0.1 (port chosen by the kernel) that answers every request with the
// same fixed reply and closes the connection. A raw poll/accept loop on one thread, so that both
// sides of a comparison pay the same, smallest possible server cost.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::string& body);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;     // "http://127.0.0.1:<port>"
  long requestsServed() const { return served_.load(); }

 private:
  void serve();
  void answer(int client);

  std::string reply_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<long> served_{0};
  std::thread thread_;
};

}  // namespace tolv::bench

#endif
