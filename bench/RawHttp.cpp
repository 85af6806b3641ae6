/*
 * Offers three HTTP GET clients: rawSocketGet counts the bytes of an answer, PreparedGet sends a
 * request built in advance and returns the body, and CurlGet goes through libcurl. PreparedGet's
 * call operator runs exchange(), which connects if fd_ is -1 and leaves the reading to
 * readKeptAnswer() when connections are kept. The buffers answer_ and body_ are reused from call
 * to call.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tolv::bench {

std::size_t rawSocketGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("raw GET: connect failed");
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  char buffer[16384];
  // The request asks the server to close the connection, so end of file marks the end of the
  // answer. The total includes the status line and headers.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(got);
  ::close(fd);
  return total;
}

PreparedGet::PreparedGet(int port, const std::string& target, bool keepAlive)
    : port_(port),
      keepAlive_(keepAlive),
      request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (keepAlive ? "" : "Connection: close\r\n") + "\r\n") {
  answer_.reserve(64 * 1024);
}

PreparedGet::~PreparedGet() { disconnect(); }

// Leaves a kept connection open, so the next call sends the new target over it.
void PreparedGet::retarget(const std::string& target) {
  request_ = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keepAlive_ ? "" : "Connection: close\r\n") +
             "\r\n";
}

void PreparedGet::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second call do nothing and tells exchange() to open a new socket.
  fd_ = -1;
}

// Sends the request on the connection (a new one unless one is kept) and reads the answer into
// answer_; false when either fails.
bool PreparedGet::exchange() {
  if (fd_ < 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      disconnect();
      return false;
    }
  }
  bool sent = true;
  // send may accept just a part, so at counts the bytes already gone. After a failure sent is
  // false, which skips the reading and leads to disconnect().
  for (size_t at = 0; sent && at < request_.size();) {
    ssize_t n = ::send(fd_, request_.data() + at, request_.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    at += sent ? static_cast<size_t>(n) : 0;
  }
  answer_.clear();
  if (sent && keepAlive_) return readKeptAnswer();
  char buffer[16384];
  for (ssize_t got; sent && (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
    answer_.append(buffer, static_cast<size_t>(got));
  disconnect();
  return sent;
}

// Reads one answer by its Content-Length, keeping the connection unless the server closes it.
bool PreparedGet::readKeptAnswer() {
  char buffer[16384];
  for (;;) {
    const size_t head = answer_.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = answer_.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A missing header gives npos and a match in the
      // body lies after head, so both count as length 0. With head at 100 and a length of 50, the
      // answer is complete at 154 bytes.
      const size_t length = at < head ? std::strtoul(answer_.c_str() + at + 16, nullptr, 10) : 0;
      if (answer_.size() >= head + 4 + length) {
        if (answer_.find("Connection: close") < head) disconnect();
        return true;
      }
    }
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      disconnect();
      return false;
    }
    answer_.append(buffer, static_cast<size_t>(got));
  }
}

const std::string& PreparedGet::operator()() {
  // A kept connection the server closed meanwhile fails before any answer: once more on a new one.
  const bool kept = fd_ >= 0;
  bool answered = exchange();
  // A failed exchange() has already disconnected, so this second attempt opens a new connection. A
  // first attempt on a new connection is not repeated.
  if (!answered && kept) answered = exchange();
  size_t head = answer_.find("\r\n\r\n");
  if (!answered || head == std::string::npos) throw std::runtime_error("raw GET: no answer");
  // The caller gets a reference to this buffer, so the next call overwrites the text it refers to.
  body_.assign(answer_, head + 4, std::string::npos);
  return body_;
}

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning a number other than
// the bytes given would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

struct CurlGet::Handles {
  EasyHandle easy{nullptr, &curl_easy_cleanup};
  // libcurl does not copy the header list, so it has to stay allocated while transfers use it.
  HeaderList headers{curl_slist_append(nullptr, "Connection: close"), &curl_slist_free_all};
};

CurlGet::CurlGet(bool reuseHandle) : reuseHandle_(reuseHandle), handles_(new Handles) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlGet::~CurlGet() = default;

std::string CurlGet::operator()(const std::string& url) {
  if (!handles_->easy) handles_->easy.reset(curl_easy_init());
  CURL* easy = handles_->easy.get();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  // body is local to this call, so a reused handle must be pointed at the new one each time.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  CURLcode result = curl_easy_perform(easy);
  // Done before the result is checked, so the handle is also released when the transfer failed and
  // the next line throws.
  if (!reuseHandle_) handles_->easy.reset();
  if (result != CURLE_OK) throw std::runtime_error(std::string("curl GET: ") + curl_easy_strerror(result));
  return body;
}

}  // namespace tolv::bench
