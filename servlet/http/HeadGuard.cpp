// Bounds on a request head before the HTTP library reads it: per-address
// pending connections, the wait for the first byte, the size of the headers.
#include "http/HeadGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace vrk {
namespace servlet {

// Finds a connection's descriptor, counts unfinished heads by address, and watches a head arrive
// before it is read. watchHead only peeks, so the bytes stay queued for the next reader, and judge
// looks at the whole peeked prefix afresh on each pass. drainAndEnd does consume bytes and ends
// both directions, so any answer must be written before it.
int socketOf(const char* remoteAddress, int remotePort, int serverPort) {
    const int limit = std::min(static_cast<int>(sysconf(_SC_OPEN_MAX)), 65536);
    for (int fd = 3; fd < limit; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // getpeername fails for files and unconnected sockets, which drops them here.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != remotePort ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ntohs(local.sin_port) != serverPort) {
            continue;
        }
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (std::strcmp(address, remoteAddress) == 0)
            return fd;
    }
    return -1;
}

int PendingHeads::enter(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count before this one: 0 for an address's first pending connection.
    return counts_[address]++;
}

void PendingHeads::leave(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(address);
    // Erasing at zero keeps the map to addresses with something pending.
    if (found != counts_.end() && --found->second <= 0)
        counts_.erase(found);
}

namespace {

int millisecondsTo(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    // Never negative, since poll would then wait without end.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
}

// What the bytes seen so far say of the head; nothing while it is unknown.
bool judge(std::string_view seen, std::size_t window, std::size_t maxHeaderBytes,
           HeadArrival& verdict) {
    const auto lineEnd = seen.find('\n');
    // npos is the largest value, so min picks whichever blank line comes first.
    const auto end = std::min(seen.find("\r\n\r\n"), seen.find("\n\n"));
    if (end != std::string_view::npos) {
        // Without headers, "\r\n\r\n" starts one byte before lineEnd; testing end > lineEnd first
        // keeps the unsigned subtraction from wrapping.
        const bool flood = lineEnd < window && end > lineEnd && end - lineEnd > maxHeaderBytes;
        verdict = flood ? HeadArrival::HeaderFlood : HeadArrival::Complete;
        return true;
    }
    if (lineEnd == std::string_view::npos || lineEnd >= window) {
        if (seen.size() < window)
            return false;
        verdict = HeadArrival::LongLine;
        return true;
    }
    if (seen.size() - lineEnd - 1 > maxHeaderBytes) {
        verdict = HeadArrival::HeaderFlood;
        return true;
    }
    return false;
}

} // namespace

HeadArrival watchHead(int fd, Clock::time_point firstByte, Clock::time_point deadline,
                      std::size_t lineWindow, std::size_t maxHeaderBytes) {
    thread_local std::vector<char> buffer;
    // Large enough that a full buffer forces a verdict: with a window of 100 and 50 header bytes
    // it holds 152, and a line ending at 99 leaves 52, over the limit.
    buffer.resize(lineWindow + maxHeaderBytes + 2);
    while (true) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return HeadArrival::Closed;
        HeadArrival verdict = HeadArrival::Complete;
        if (n > 0 && judge({buffer.data(), static_cast<std::size_t>(n)}, lineWindow,
                           maxHeaderBytes, verdict)) {
            return verdict;
        }
        // The clock comes after the look, so a head already whole is Complete even when both times
        // have passed.
        const auto now = Clock::now();
        if (n <= 0 && now >= firstByte)
            return HeadArrival::Idle;
        if (now >= deadline)
            return HeadArrival::Late;
        if (n > 0) {
            // Bytes wait, so poll would not: look again in a while.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, millisecondsTo(std::min(firstByte, deadline)));
    }
}

void drainAndEnd(int fd, std::chrono::milliseconds pause, Clock::time_point deadline) {
    shutdown(fd, SHUT_WR);
    char dropped[4096];
    // Checked before each wait, so the call can overrun by about one pause: 500 ms with a 2 s
    // deadline may take 2.5 s.
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(pause.count())) <= 0)
            break;
        if (recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) <= 0)
            break;
    }
    shutdown(fd, SHUT_RD);
}

} // namespace servlet
} // namespace vrk
