// -*- C++ -*-
// Test support: an in-process HTTP server standing in for the producer servlet, reply document
// builders, and a temporary directory of .props files.
#ifndef TOLV_TESTS_SUPPORT_FIXTURESERVER_H_
#define TOLV_TESTS_SUPPORT_FIXTURESERVER_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolv::test {

using std::chrono::milliseconds;

// One request as the server received it.
struct RecordedRequest {
  std::string target;     // raw request target: path, "?" and query exactly as sent, undecoded
  std::string path;       // target up to the first "?"
  std::string operation;  // last segment of the path ("getStatus" for ".../servlet/getStatus")
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::chrono::steady_clock::time_point received;              // when the server read it
  int remotePort = 0;  // the client's port: requests over one TCP connection share it

  // Value of the first header with that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the server does with one request.
struct Behaviour {
  enum class Kind { Reply, Stall, Drop, Slow };

  Kind kind = Kind::Reply;
  int status = 200;
  std::string body;
  milliseconds delay{0};   // Stall: how long at most; Slow: pause between pieces
  std::size_t pieceSize = 1;  // Slow: bytes per piece
  milliseconds headersAfter{0};  // Slow: pause before the headers

  // Answers `status` with `body` (content type text/xml); an empty body sends Content-Length 0.
  static Behaviour reply(std::string body, int status = 200);
  // Answers an error (or any) status with an empty body.
  static Behaviour emptyStatus(int status);
  // Reads the request and never answers; the connection is released after `atMost` or when the
  // server is destroyed, whichever comes first.
  static Behaviour stall(milliseconds atMost = milliseconds(5000));
  // Reads the request and closes the connection without sending a single byte.
  static Behaviour drop();
  // Sends the headers after `headersAfter`, then `body` in pieces of `pieceSize` bytes with `pause`
  // before each.
  static Behaviour slow(std::string body, milliseconds pause, std::size_t pieceSize = 1,
                        milliseconds headersAfter = milliseconds(0));
};

// HTTP server on 127.0.0.1 with a port chosen by the system, serving GET on every path from a
// background thread, keeping a connection open for 1 s when the client asks for it (HTTP/1.1
// without "Connection: close"). Each request is recorded, then answered by, in this order: the next behaviour
// of the script queue; the canned behaviour of its operation; otherwise 404 with an empty body.
// Thread-safe; the destructor releases stalled requests and stops the server.
class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path` (e.g. "/servlet").
  std::string url(const std::string& path = "") const;

  // Every request for `operation` gets `behaviour` (until replaced).
  void answer(const std::string& operation, Behaviour behaviour);
  // The next request, whatever its operation, gets `behaviour`; queued ones are used in order.
  void enqueue(Behaviour behaviour);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // The most recent request; fails the calling test (ADD_FAILURE) and returns {} when none came.
  RecordedRequest lastRequest() const;
  // Waits until at least `count` requests have arrived or `timeout` has passed.
  bool waitForRequests(std::size_t count, milliseconds timeout = milliseconds(5000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bound, read back, closed again).
int unusedPort();

// Reply documents in the servlet's form (namespace urn:tolv:reply, no white space between
// elements); texts are escaped for XML.
std::string resultSetReply(const std::vector<std::string>& columns,
                           const std::vector<std::vector<std::string>>& rows);
// One servlet exception level; the first of a list is the outermost.
struct ExceptionLevel {
  std::string type;
  std::string source;
  std::string message;
  bool recoverable = false;
};
std::string exceptionReply(const std::vector<ExceptionLevel>& levels);

// Canned answers to every producer operation: registration as 12, "inserted" to inserts,
// "<raw>executed</raw>" to execute, a "running" status, and one-cell replies ("set", "7",
// "resized", "destroyed") to the interval, buffer size and withdrawal requests.
void answerProducerOperations(FixtureServer& server);

// Path of the reply schema in the source tree.
std::string replySchemaPath();

// A fresh directory under /tmp for .props files; HEAD_PATH points at it while the object lives
// (the earlier value, or its absence, is restored afterwards); the directory and everything in it
// are removed by the destructor.
class PropsDir {
 public:
  PropsDir();
  ~PropsDir();
  PropsDir(const PropsDir&) = delete;
  PropsDir& operator=(const PropsDir&) = delete;

  const std::string& path() const;
  // Writes <component>.props with one "key=value" line per entry (values escaped for the loader).
  void write(const std::string& component, const std::map<std::string, std::string>& entries);
  // Writes a file of that name with exactly `content`.
  void writeRaw(const std::string& fileName, const std::string& content);
  // CircularBufferProducer.props naming the servlet.
  void writeProducerProps(const std::string& servletLocation);
  // XMLConverter.props naming the schema (by default the source tree's reply schema).
  void writeConverterProps(const std::string& schemaLocation = replySchemaPath());

 private:
  std::string path_;
  bool hadHeadPath_ = false;
  std::string oldHeadPath_;
};

}  // namespace tolv::test

#endif  // TOLV_TESTS_SUPPORT_FIXTURESERVER_H_
