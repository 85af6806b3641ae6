// The current users, swapped under a mutex; the read of a new users file.
#include "access/UsersHolder.h"

namespace vrk {
namespace servlet {

namespace {

// Holds the current user set behind a shared pointer and swaps it whole. current() copies the
// pointer under the mutex, so a request keeps its set through a swap. reload() reads and parses
// the file without the mutex, then calls replace(), so requests go on meanwhile.
std::string userCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " user" : " users");
}

} // namespace

UsersHolder::UsersHolder(Users users) : users_(std::make_shared<const Users>(std::move(users))) {}

std::shared_ptr<const Users> UsersHolder::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return users_;
}

void UsersHolder::replace(Users users) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the set becomes const and visible, or a login could count against fresh
    // limits.
    users.keepLimitsOf(*users_);
    users_ = std::make_shared<const Users>(std::move(users));
}

std::string UsersHolder::reload(const std::string& path) {
    try {
        Users fresh = Users::fromFile(path, current()->limits());
        // Counted now, because `fresh` is moved from in the next line.
        const std::size_t count = fresh.size();
        replace(std::move(fresh));
        return "users file " + path + " reloaded: " + userCount(count);
    } catch (const std::exception& e) {
        return "users file not reloaded: " + std::string(e.what()) + "; the " +
               userCount(current()->size()) + " of before stay";
    }
}

} // namespace servlet
} // namespace vrk
