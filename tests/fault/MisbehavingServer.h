// -*- C++ -*-
// A raw-socket stand-in for a producer servlet that answers registrations properly and then
// misbehaves on every other request, recording how long each connection lasted.
#ifndef TOLV_TESTS_FAULT_MISBEHAVINGSERVER_H_
#define TOLV_TESTS_FAULT_MISBEHAVINGSERVER_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::test {

enum class Misbehaviour {
  None,         // a one-cell result set ("1") to every request
  Silent,       // reads the request and never answers
  Slow,         // a valid reply, one byte every 100 ms
  Reset,        // half of a valid reply, then a TCP reset
  ServerError,  // "500 Internal Server Error" with a short text body
  Garbage,      // "200 OK" and 10 MiB of random bytes
};

// Listens on 127.0.0.1 (a port the kernel picks). A "CircularBufferProducer" request always gets
// a reply with the next connection id (1, 2, ...); every other request gets `misbehaviour`.
class MisbehavingServer {
 public:
  struct Connection {
    std::string operation;                 // last path segment of the request target
    std::string target;                    // path and query as sent
    std::chrono::milliseconds lasted{0};   // from accept until the client let go (or we did)
  };

  explicit MisbehavingServer(Misbehaviour misbehaviour);
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>/servlet"
  // Every finished connection so far, in the order they ended.
  std::vector<Connection> connections() const;

 private:
  void acceptLoop();
  void serve(int client);
  void misbehave(int client, const std::string& operation);
  bool clientGoneWithin(int client, std::chrono::milliseconds limit) const;

  const Misbehaviour misbehaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> nextId_{1};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolv::test

#endif  // TOLV_TESTS_FAULT_MISBEHAVINGSERVER_H_
