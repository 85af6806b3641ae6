// Why the HTTP server could not start, found out by trying what it needed.
#include "http/StartFailure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vrk {
namespace servlet {

namespace {

// The stack the HTTP library gives each worker (its build fixes it at 100 KiB),
// with a guard page.
constexpr std::size_t workerStackBytes = 100 * 1024 + 4096;

} // namespace

std::string bindFailure(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return "not an IPv4 address";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    return bound == 0 ? "" : std::strerror(error);
}

std::string workersFailure(int workers, std::size_t bufferBytes) {
    const std::size_t bytes = static_cast<std::size_t>(workers) * (workerStackBytes + bufferBytes);
    void* reserved =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return "cannot start " + std::to_string(workers) +
               " worker threads: out of address space (" + std::to_string(bytes >> 20) +
               " MiB needed for their stacks and request buffers)";
    }
    munmap(reserved, bytes);
    return "";
}

} // namespace servlet
} // namespace vrk
