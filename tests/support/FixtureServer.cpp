/*
 * Runs a scriptable HTTP server on loopback for tests, and builds the XML replies and temporary
 * property directories that go with it. Each request that reaches the catch-all route is recorded
 * first, then answered by the next queued behaviour, or failing that by the one registered for the
 * last segment of its path, or else by a bare 404. Handlers run on httplib's threads while the
 * test calls in from its own, so one mutex guards the recordings and behaviours, and one condition
 * variable signals both new requests and shutdown. Register behaviours before sending the requests
 * that need them.
 */
#include "FixtureServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolv::test {

namespace {

// The size check must come first, because this form of std::equal reads b for as many characters
// as a has. The unsigned char parameters keep bytes above 127 from reaching tolower as negative
// values, which is undefined.
bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Without a '?', find gives npos and substr keeps the whole target. "/a/insert?x=1" becomes
// "/a/insert", from which lastSegment takes "insert".
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string lastSegment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// httplib does not hand its handlers the connection's socket; find it among the process's
// descriptors by its two ends. The client's own socket of the same connection has the ends the
// other way round, so it never matches.
int connectionSocket(int localPort, int remotePort) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Closed descriptors and non-sockets fail getsockname, and listening sockets fail getpeername,
    // so only connected IPv4 sockets reach the port comparison.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (portOf(local) == localPort && portOf(peer) == remotePort) return fd;
  }
  return -1;
}

// Ends the connection without a byte of answer; httplib closes the descriptor itself later.
void dropConnection(const httplib::Request& request) {
  const int fd = connectionSocket(request.local_port, request.remote_port);
  // Shutdown ends the connection but leaves the descriptor number taken. Closing it here would let
  // the number be reused, and httplib's later close would then hit an unrelated descriptor.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text is escaped but the name is not, so names must already be valid XML. Empty text gives
// the short form, such as <cell/>.
std::string element(const std::string& name, const std::string& text) {
  return text.empty() ? "<" + name + "/>" : "<" + name + ">" + xmlEscaped(text) + "</" + name + ">";
}

// Escapes a value for the .props loader: backslash escapes for the special bytes, and a leading
// blank kept by escaping it.
std::string propsValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Only a blank at index 0 is escaped; later ones stay as they are, so two blanks and "a"
      // become a backslash, two blanks and "a".
      case ' ': out += i == 0 ? "\\ " : " "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The first match wins when a header is repeated. An absent header also gives "", so use hasHeader
// to tell it from an empty one.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return equalNoCase(entry.first, name); });
}

Behaviour Behaviour::reply(std::string body, int status) {
  Behaviour b;
  b.kind = Kind::Reply;
  b.status = status;
  b.body = std::move(body);
  return b;
}

Behaviour Behaviour::emptyStatus(int status) { return reply("", status); }

Behaviour Behaviour::stall(milliseconds atMost) {
  Behaviour b;
  b.kind = Kind::Stall;
  b.delay = atMost;
  return b;
}

Behaviour Behaviour::drop() {
  Behaviour b;
  b.kind = Kind::Drop;
  return b;
}

Behaviour Behaviour::slow(std::string body, milliseconds pause, std::size_t pieceSize, milliseconds headersAfter) {
  Behaviour b;
  b.headersAfter = headersAfter;
  b.kind = Kind::Slow;
  b.body = std::move(body);
  b.delay = pause;
  // A piece of zero bytes would never advance the offset, and the body would never finish.
  b.pieceSize = std::max<std::size_t>(pieceSize, 1);
  return b;
}

// The mutex guards stopping, recorded, script and canned. The port is set in the constructor
// before any handler runs and does not change afterwards, so it is read without the lock.
struct FixtureServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  std::deque<Behaviour> script;
  std::map<std::string, Behaviour> canned;

  Impl() {
    // Writing to a connection that is already closed raises SIGPIPE, which by default ends the
    // whole test process. The setting is process-wide and stays after the server is gone.
    std::signal(SIGPIPE, SIG_IGN);
    server.set_keep_alive_timeout(1);
    server.set_keep_alive_max_count(1000);
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // record() has released the mutex by the time serve() starts, which matters because pause()
      // locks the same non-recursive mutex.
      serve(req, res, record(req));
    });
    // Binding happens before the thread starts, so the system-chosen port is known as soon as
    // construction ends.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fixture server cannot bind 127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so the destructor could not end it otherwise.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  ~Impl() {
    {
      // Setting the flag under the lock keeps a handler from missing the wake-up between testing
      // it and going to sleep. It must precede the join, or a stalled handler would hold up
      // destruction for its full delay.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    server.stop();
    thread.join();
  }

  Behaviour record(const httplib::Request& req) {
    RecordedRequest r;
    r.received = std::chrono::steady_clock::now();
    r.target = req.target;
    r.path = pathOf(req.target);
    r.operation = lastSegment(r.path);
    r.headers.assign(req.headers.begin(), req.headers.end());
    r.remotePort = req.remote_port;

    // Recording and choosing the behaviour share one lock, so with concurrent requests the n-th
    // scripted behaviour still goes with the n-th recorded request while the script lasts.
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(r);
    changed.notify_all();
    if (!script.empty()) {
      Behaviour next = std::move(script.front());
      script.pop_front();
      return next;
    }
    const auto found = canned.find(r.operation);
    // A canned behaviour is copied and stays for later requests, whereas a scripted one is used
    // up.
    return found != canned.end() ? found->second : Behaviour::emptyStatus(404);
  }

  // Waits for `period` unless the server stops first; true when the full period passed.
  bool pause(milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the final value of stopping, hence the negation. Notifications for new
    // requests also wake this wait, but the predicate sends it back to sleep for the remaining
    // time.
    return !changed.wait_for(lock, period, [this] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res, const Behaviour& b) {
    switch (b.kind) {
      case Behaviour::Kind::Reply:
        res.status = b.status;
        res.set_content(b.body, "text/xml");
        return;
      case Behaviour::Kind::Stall:
        pause(b.delay);
        dropConnection(req);
        return;
      case Behaviour::Kind::Drop:
        dropConnection(req);
        return;
      case Behaviour::Kind::Slow:
        if (!pause(b.headersAfter)) return;
        res.status = b.status;
        res.set_content_provider(
            b.body.size(), "text/xml",
            [this, b](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (!pause(b.delay)) return false;
              const std::size_t n = std::min(b.pieceSize, b.body.size() - offset);
              return sink.write(b.body.data() + offset, n);
            });
        return;
    }
  }
};

FixtureServer::FixtureServer() : impl_(std::make_unique<Impl>()) {}

FixtureServer::~FixtureServer() = default;

int FixtureServer::port() const { return impl_->port; }

std::string FixtureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Replaces any earlier behaviour for the operation; a request already being served keeps its own
// copy.
void FixtureServer::answer(const std::string& operation, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->canned[operation] = std::move(behaviour);
}

// Queued behaviours are used in order, once each, whatever operation the request names, and take
// precedence over those set with answer().
void FixtureServer::enqueue(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.push_back(std::move(behaviour));
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FixtureServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded.size();
}

// With nothing recorded, the running test is marked as failed but continues with a
// default-constructed request, since back() on an empty vector is undefined.
RecordedRequest FixtureServer::lastRequest() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->recorded.empty()) {
    ADD_FAILURE() << "the fixture server received no request";
    return {};
  }
  return impl_->recorded.back();
}

// The count covers all requests since construction, not just new ones. Requests are recorded
// before they are answered, so this can return true while a reply is still stalled. False means
// the timeout passed first.
bool FixtureServer::waitForRequests(std::size_t count, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->recorded.size() >= count; });
}

int unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, which asks the system to pick one; getsockname then reads the
  // choice back. The socket never listens, so connections to the port are refused unless something
  // else takes it.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("cannot find a free port on 127.0.0.1");
  return portOf(address);
}

std::string resultSetReply(const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData>";
  for (const auto& column : columns) xml += element("column", column);
  xml += "</rowMetaData>";
  for (const auto& row : rows) {
    xml += "<row>";
    for (const auto& cell : row) xml += element("cell", cell);
    xml += "</row>";
  }
  return xml + "</resultSet></reply>";
}

// Levels run from outermost to innermost, each nested in the one before. Two levels give
// XMLException holding its message and then a cause with its own message. No levels give an empty
// reply element.
std::string exceptionReply(const std::vector<ExceptionLevel>& levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& level = levels[i];
    const std::string name = i == 0 ? "XMLException" : "cause";
    open += "<" + name + " type=\"" + xmlEscaped(level.type) + "\" source=\"" +
            xmlEscaped(level.source) + "\" isRecoverable=\"" +
            (level.recoverable ? "true" : "false") + "\">" + element("message", level.message);
    // Closing tags are prepended so that the innermost element closes first.
    close = "</" + name + ">" + close;
  }
  return "<reply xmlns=\"urn:tolv:reply\">" + open + close + "</reply>";
}

void answerProducerOperations(FixtureServer& server) {
  // Wraps the text in a result set of one "id" column and one row.
  const auto cell = [](const std::string& text) { return Behaviour::reply(resultSetReply({"id"}, {{text}})); };
  server.answer("CircularBufferProducer", cell("12"));
  server.answer("insert", Behaviour::reply("inserted"));
  server.answer("execute", Behaviour::reply("<raw>executed</raw>"));
  server.answer("getStatus", Behaviour::reply(resultSetReply({"status"}, {{"running"}})));
  server.answer("setTerminationInterval", cell("set"));
  server.answer("getBufferSize", cell("7"));
  server.answer("setBufferSize", cell("resized"));
  server.answer("destroy", cell("destroyed"));
}

std::string replySchemaPath() { return TOLV_REPLY_SCHEMA; }

PropsDir::PropsDir() {
  // This must be a writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tolv-props-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
  if (const char* old = std::getenv("HEAD_PATH")) {
    hadHeadPath_ = true;
    // The value is copied before setenv below, which may invalidate the pointer from getenv. The
    // variable is process-wide, so overlapping instances must be destroyed in reverse order to
    // restore it properly.
    oldHeadPath_ = old;
  }
  setenv("HEAD_PATH", path_.c_str(), 1);
}

PropsDir::~PropsDir() {
  // A variable that was unset is removed again rather than left empty, since getenv tells the two
  // apart.
  if (hadHeadPath_) {
    setenv("HEAD_PATH", oldHeadPath_.c_str(), 1);
  } else {
    unsetenv("HEAD_PATH");
  }
  std::error_code ignored;
  // The error_code overload reports a failed removal without a filesystem exception, which must
  // not leave a destructor.
  std::filesystem::remove_all(path_, ignored);
}

const std::string& PropsDir::path() const { return path_; }

void PropsDir::write(const std::string& component,
                     const std::map<std::string, std::string>& entries) {
  std::string content;
  // Only values are escaped, so keys must not contain characters special to the format.
  for (const auto& [key, value] : entries) content += key + "=" + propsValue(value) + "\n";
  writeRaw(component + ".props", content);
}

void PropsDir::writeRaw(const std::string& fileName, const std::string& content) {
  std::ofstream out(path_ + "/" + fileName, std::ios::binary | std::ios::trunc);
  out << content;
  // Output is buffered, so a write error may show only after the flush. A failed open is caught
  // here too, as the stream stays in its failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path_ + "/" + fileName);
}

void PropsDir::writeProducerProps(const std::string& servletLocation) {
  write("CircularBufferProducer", {{"producerServletLocation", servletLocation}});
}

void PropsDir::writeConverterProps(const std::string& schemaLocation) {
  write("XMLConverter", {{"schemaLocation", schemaLocation}});
}

}  // namespace tolv::test
