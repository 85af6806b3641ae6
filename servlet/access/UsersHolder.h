// -*- C++ -*-
#ifndef TOLV_SERVLET_USERSHOLDER_
#define TOLV_SERVLET_USERSHOLDER_

#include "access/Users.h"

#include <memory>
#include <mutex>
#include <string>

namespace vrk {
namespace servlet {

/// The users a servlet serves now, replaced whole when the users file is read again.
///
/// A request takes the current set once (current()) and keeps it for as long as it runs: a
/// replacement serves the requests that come after it, and the set a request holds stays alive
/// until that request is done. The new set takes over the old one's bound on hashes and its
/// failed logins (Users::keepLimitsOf).
class UsersHolder {
public:
    explicit UsersHolder(Users users);
    UsersHolder(const UsersHolder&) = delete;
    UsersHolder& operator=(const UsersHolder&) = delete;

    std::shared_ptr<const Users> current() const;
    void replace(Users users);

    /// Reads the users file at `path` again: a good file replaces the users, a bad one leaves
    /// them as they are. One line for the log either way: "users file FILE reloaded: N users",
    /// or "users file not reloaded: FILE:LINE: reason; the N users of before stay".
    std::string reload(const std::string& path);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Users> users_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_USERSHOLDER_
