/*
 * Runs an HTTP server on a loopback port that answers registrations properly and mistreats the
 * other requests in the one way chosen at construction. An acceptor thread gives each connection a
 * worker, which reads the request head, replies or misbehaves, closes the socket and then records
 * the operation, target and duration. The mutex guards the records and the list of workers, while
 * the stop flag ends the accept loop and cuts short the waits for a client to leave.
 */
#include "MisbehavingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace tolv::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Nothing a test waits for lasts longer than this.
constexpr milliseconds kHoldAtMost(10000);

std::string resultReply(const std::string& cell) {
  return "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>value</column></rowMetaData>"
         "<row><cell>" + cell + "</cell></row></resultSet></reply>";
}

std::string httpReply(const std::string& status, const std::string& contentType, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One send may take only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the whole test process.
bool sendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The request head, or "" when the client sent none within the hold limit.
std::string requestHead(int fd) {
  std::string head;
  char buffer[4096];
  pollfd readable{fd, POLLIN, 0};
  // Searching all that has arrived so far finds the blank line even when its four bytes are split
  // between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::poll(&readable, 1, static_cast<int>(kHoldAtMost.count())) <= 0) return "";
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// "GET <target> HTTP/1.1" -> target
std::string targetOf(const std::string& head) {
  size_t start = head.find(' ');
  size_t end = head.find(' ', start + 1);
  return start == std::string::npos || end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
}

// "/servlet/insert?a=b/c" gives "insert". The query goes first, since a slash inside it would
// otherwise be taken for the last one of the path.
std::string operationOf(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  return path.substr(path.rfind('/') + 1);
}

std::string garbage(size_t bytes) {
  // The fixed seed gives the same bytes in every run.
  std::mt19937 random(42);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

}  // namespace

MisbehavingServer::MisbehavingServer(Misbehaviour misbehaviour) : misbehaviour_(misbehaviour) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("misbehaving server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket and port are ready and nothing can throw any more: destroying a
  // thread that is still joinable would terminate the process.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MisbehavingServer::~MisbehavingServer() {
  // Set before the shutdown wakes the blocked accept, so that the loop sees it and ends.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  // Only the acceptor adds workers and it has ended, so no lock is needed. Holding the mutex here
  // would deadlock, as each worker takes it to record its connection.
  for (std::thread& worker : workers_) worker.join();
  ::close(listener_);
}

std::string MisbehavingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/servlet"; }

std::vector<MisbehavingServer::Connection> MisbehavingServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void MisbehavingServer::acceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void MisbehavingServer::serve(int client) {
  const auto start = Clock::now();
  const std::string target = targetOf(requestHead(client));
  const std::string operation = operationOf(target);
  if (operation == "CircularBufferProducer" || misbehaviour_ == Misbehaviour::None) {
    const int id = operation == "CircularBufferProducer" ? nextId_++ : 1;
    // Waiting for the client to close first makes the recorded time show how long the client held
    // the connection.
    if (sendAll(client, httpReply("200 OK", "text/xml", resultReply(std::to_string(id)))))
      clientGoneWithin(client, kHoldAtMost);
  } else {
    misbehave(client, operation);
  }
  ::close(client);
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.push_back({operation, target, std::chrono::duration_cast<milliseconds>(Clock::now() - start)});
}

void MisbehavingServer::misbehave(int client, const std::string& operation) {
  const std::string valid = httpReply("200 OK", "text/xml", resultReply("1"));
  switch (misbehaviour_) {
    case Misbehaviour::None:
      break;
    case Misbehaviour::Silent:
      clientGoneWithin(client, kHoldAtMost);
      break;
    case Misbehaviour::Slow:
      // A byte every 100 ms keeps data flowing, so only a limit on the whole transfer stops the
      // client early: the 218 bytes would take about 22 s.
      for (char byte : valid) {
        if (!sendAll(client, std::string(1, byte)) || clientGoneWithin(client, milliseconds(100))) break;
      }
      break;
    case Misbehaviour::Reset: {
      // Sends 146 of the 218 bytes, which ends inside the body. The zero linger time then makes
      // the close in serve() send a reset, not a normal end.
      sendAll(client, valid.substr(0, valid.size() - valid.size() / 3));
      linger abort{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case Misbehaviour::ServerError:
      if (sendAll(client, httpReply("500 Internal Server Error", "text/plain", "Internal Server Error: " + operation)))
        clientGoneWithin(client, kHoldAtMost);
      break;
    case Misbehaviour::Garbage:
      // The headers and length are correct; only the 10 MiB body is nonsense.
      if (sendAll(client, httpReply("200 OK", "text/xml", garbage(10 << 20)))) clientGoneWithin(client, kHoldAtMost);
      break;
  }
}

// Waits until the client closes its end (or the server stops); true when it did within `limit`.
bool MisbehavingServer::clientGoneWithin(int client, milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  char buffer[256];
  // Polling in slices of 50 ms lets a stopping server be noticed quickly. Whatever the client
  // still sends is read and dropped, since only an end of stream or a real error means it has
  // gone.
  while (!stopping_ && Clock::now() < deadline) {
    pollfd readable{client, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  // A stopping server also ends up here, so the slow reply then sends its remaining bytes without
  // pauses.
  return false;
}

}  // namespace tolv::test
