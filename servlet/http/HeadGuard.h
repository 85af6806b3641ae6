// -*- C++ -*-
#ifndef TOLV_SERVLET_HEADGUARD_
#define TOLV_SERVLET_HEADGUARD_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vrk {
namespace servlet {

/// The socket of the accepted IPv4 connection from `remoteAddress`:`remotePort`
/// to local port `serverPort`, found among the open descriptors (the HTTP
/// library does not expose it); -1 when none is.
int socketOf(const char* remoteAddress, int remotePort, int serverPort);

/// Connections that have not sent their whole request head yet, by client
/// address, so that one address cannot hold every worker with idle connections.
class PendingHeads {
public:
    explicit PendingHeads(int capPerAddress) : cap_(capPerAddress) {}

    /// Counts one more for `address`; returns how many it had before.
    int enter(const std::string& address);
    void leave(const std::string& address);
    int cap() const { return cap_; }

private:
    const int cap_;
    std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
};

/// What arrived of a plain-HTTP request head, looked at without taking it.
enum class HeadArrival {
    Complete,   // the head ended
    LongLine,   // the request line is too long to look past
    Closed,     // the peer closed or failed: the HTTP library finds out itself
    Idle,       // not a byte before the wait for the first one ended
    Late,       // not complete by the deadline
    HeaderFlood // more header bytes after the request line than allowed
};

using Clock = std::chrono::steady_clock;

/// Watches the head arriving on `fd` without reading it: the first byte must
/// come by `firstByte`, the whole head by `deadline`, and at most
/// `maxHeaderBytes` may follow a request line shorter than `lineWindow`.
HeadArrival watchHead(int fd, Clock::time_point firstByte, Clock::time_point deadline,
                      std::size_t lineWindow, std::size_t maxHeaderBytes);

/// Reads and drops what the client still sends on `fd` until it pauses for
/// `pause` or `deadline` passes, so that an answer already written is not
/// lost to a reset when the socket closes; then ends reading.
void drainAndEnd(int fd, std::chrono::milliseconds pause, Clock::time_point deadline);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_HEADGUARD_
