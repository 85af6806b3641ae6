/*
 * Takes an exclusive flock on the database file in the constructor, without waiting, and releases
 * it by closing the descriptor in the destructor.
 */
#include "sqlite/DatabaseLock.h"

#include "store/Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vrk {
namespace servlet {

bool namesSqliteFile(const std::string& db) {
    return db != ":memory:" && !namesPostgresDatabase(db);
}

DatabaseLock::DatabaseLock(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0)
        throw std::runtime_error("cannot open database " + path + ": " + std::strerror(errno));
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close() may change it. The descriptor must be closed here,
        // as the destructor does not run when the constructor throws.
        const int error = errno;
        close(fd_);
        throw std::runtime_error("database " + path + " is in use by another tolv-servlet" +
                                 (error == EWOULDBLOCK ? "" : std::string(": ") + std::strerror(error)));
    }
}

DatabaseLock::~DatabaseLock() {
    close(fd_);
}

} // namespace servlet
} // namespace vrk
