// -*- C++ -*-
#ifndef TOLV_SERVLET_DATABASELOCK_
#define TOLV_SERVLET_DATABASELOCK_

#include <string>

namespace vrk {
namespace servlet {

/// True when a --db value names a SQLite database file: not ":memory:", and
/// not a PostgreSQL connection URI or key=value string.
bool namesSqliteFile(const std::string& db);

/// Keeps one servlet the only one on a SQLite database file for as long as it
/// lives: an exclusive flock(2) on the file itself, which SQLite's own locks
/// (fcntl byte ranges) do not see, so that other readers and writers (the
/// sqlite3 command line) still work. The file is created, mode 0600, when
/// missing (an empty file is an empty database).
///
/// The lock must outlive every SQLite connection to the file: closing this
/// descriptor is safe only after they are closed.
class DatabaseLock {
public:
    /// Throws std::runtime_error naming the file and the reason when it cannot
    /// be opened or another process holds the lock.
    explicit DatabaseLock(const std::string& path);
    ~DatabaseLock();

    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

private:
    int fd_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_DATABASELOCK_
