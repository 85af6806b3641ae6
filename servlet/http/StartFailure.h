// -*- C++ -*-
#ifndef TOLV_SERVLET_STARTFAILURE_
#define TOLV_SERVLET_STARTFAILURE_

#include <cstddef>
#include <string>

namespace vrk {
namespace servlet {

/// Why the IPv4 address `host`:`port` cannot be bound, found by trying it (the
/// HTTP library's own message does not say): "" when it can.
std::string bindFailure(const std::string& host, int port);

/// Why `workers` worker threads, each with the HTTP library's stack and a
/// request buffer of `bufferBytes`, cannot be started, found by reserving
/// their address space once: "" when they can.
std::string workersFailure(int workers, std::size_t bufferBytes);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STARTFAILURE_
