/*
 * Finds a host name as the first word of a file or, failing that, from gethostname.
 * headOfRegularFile() does the guarded read and firstWord() cuts out the word; defaultHostName()
 * applies both to its files in turn. No value means that reading failed, an empty text that the
 * file held no word, and defaultHostName() passes over both.
 */
#include "HostName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tolv {

namespace {

constexpr std::size_t kReadLimit = 4096;

// A fixed set, so the result does not depend on the locale as isspace would.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The first word of `text`: leading white space skipped, ended by white space or a NUL byte.
std::string firstWord(const std::string& text, std::size_t maxLength) {
    std::size_t start = 0;
    while (start < text.size() && isWhiteSpace(text[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < text.size() && text[end] != '\0' && !isWhiteSpace(text[end])) {
        ++end;
    }
    // With "  node7 x" and a limit of 3, start is 2 and end is 7, which gives "nod". Text without
    // a word gives an empty string.
    return text.substr(start, std::min(end - start, maxLength));
}

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same number twice; a negative number from a failed open is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }

private:
    int fd;
};

/// Up to kReadLimit bytes from the start of a regular file; nothing for anything else.
std::optional<std::string> headOfRegularFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    // The open descriptor is examined, not the path, so the file checked is the file read.
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string head(kReadLimit, '\0');
    std::size_t length = 0;
    while (length < head.size()) {
        // One read may return less than asked for, so the loop goes on until the buffer is full or
        // the file ends.
        const ssize_t n = read(file.get(), &head[length], head.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes that were not overwritten.
    head.resize(length);
    return head;
}

}  // namespace

const std::vector<std::string>& defaultHostNameFiles() {
    static const std::vector<std::string> files{"/etc/HOSTNAME", "/etc/hostname"};
    return files;
}

std::optional<std::string> hostNameFromFile(const std::string& path, std::size_t maxLength) {
    const std::optional<std::string> head = headOfRegularFile(path);
    if (!head) {
        return std::nullopt;
    }
    return firstWord(*head, maxLength);
}

std::optional<std::string> defaultHostName(const std::vector<std::string>& files, std::size_t maxLength) {
    for (const std::string& path : files) {
        std::optional<std::string> name = hostNameFromFile(path, maxLength);
        if (name && !name->empty()) {
            return name;
        }
    }
    // The zeroed buffer is one byte longer than the size passed on, so the name is terminated even
    // if it fills that size.
    char system[HOST_NAME_MAX + 1] = {};
    if (gethostname(system, sizeof system - 1) != 0) {
        return std::nullopt;
    }
    std::string name = firstWord(system, maxLength);
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

}  // namespace tolv
