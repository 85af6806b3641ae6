// -*- C++ -*-
#ifndef TOLV_SERVLET_ACCESSLOG_
#define TOLV_SERVLET_ACCESSLOG_

#include "http/HttpServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vrk {
namespace servlet {

/// One line per request, written as the answer leaves:
///
///   2026-12-23T17:05:01.123Z 127.0.0.1 user=- op=insert producer=42 status=200 ms=0.412 bytes=312
///
/// `op` is the operation (the path after the operations prefix) or the path,
/// `producer` the request's producerId when it is a number ("-" when it has
/// none). Nothing else of the query is written: its values may hold rows.
/// Every field is cut to printable ASCII without blanks and at most 128 bytes.
///
/// Lines are buffered and written out whole: at least every half second, when
/// 64 KiB are waiting, before the file is reopened and when the log is
/// destroyed.
class AccessLog {
public:
    /// Appends to `path` (created 0600 when missing), or writes to standard
    /// error when `path` is empty. Throws std::runtime_error naming the file
    /// and the reason when it cannot be opened.
    AccessLog(const std::string& path, std::string operationsPrefix);
    /// Writes out the lines still buffered.
    ~AccessLog();

    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void record(const HttpRequest& request, const HttpResponse& response,
                std::chrono::steady_clock::duration took);

    /// Opens the file again by its name (after logrotate moved it away) and
    /// writes on there; lines being written meanwhile go to one file or the
    /// other whole. Returns the reason when the file cannot be opened, and
    /// then keeps writing to the old one. Nothing to do on standard error.
    /// The lines buffered until then go to the old file.
    std::optional<std::string> reopen();

    /// Writes out the lines buffered so far.
    void flush();

private:
    struct Closer {
        void operator()(std::FILE* file) const;
    };

    std::string operation(const HttpRequest& request) const;
    void flushLocked();
    void flushPeriodically();

    const std::string path_;
    const std::string prefix_;
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::FILE* out_;
    std::string pending_; // whole lines not written yet
    std::condition_variable stopWanted_;
    bool stopping_ = false;
    std::thread flusher_;
};

/// `next`, with every request and its answer written to `log`.
HttpHandler logged(AccessLog& log, HttpHandler next);

/// `next`, with every refusal written to `log`.
HttpRefusal logged(AccessLog& log, HttpRefusal next);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ACCESSLOG_
