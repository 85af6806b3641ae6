/*
 * Serves one fixed HTTP reply on the loopback interface from a background thread. The constructor
 * prepares the listener and a wake pipe, then starts serve(), which handles one client at a time.
 * The destructor writes to the pipe to end that loop and joins the thread before closing the
 * descriptors it uses.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tolv::bench {

LoopbackServer::LoopbackServer(const std::string& body)
    : reply_("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so bind chooses a free one and getsockname writes it back here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int pipeEnds[2];
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 512) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  }
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  port_ = ntohs(address.sin_port);
  // Started last, because serve() reads listener_ and wakeRead_ at once.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  char stop = 's';
  (void)!::write(wakeWrite_, &stop, 1);
  thread_.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string LoopbackServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::serve() {
  pollfd watched[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) continue;
    // Checked before accepting, so a stop request goes ahead of waiting connections.
    if (watched[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

// Reads the request head (a GET has no body), then writes the whole fixed reply.
void LoopbackServer::answer(int client) {
  std::string head;
  char buffer[4096];
  // The blank line may be split between two reads, so the search covers everything received up to
  // now.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::read(client, buffer, sizeof buffer);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  size_t sent = 0;
  while (sent < reply_.size()) {
    // send may take just a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE.
    ssize_t put = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<size_t>(put);
  }
  served_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tolv::bench
