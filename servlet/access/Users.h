// -*- C++ -*-
#ifndef TOLV_SERVLET_USERS_
#define TOLV_SERVLET_USERS_

#include "access/LoginLimits.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vrk {
namespace servlet {

struct User {
    std::string name;
    std::string hash;        // a crypt(3) hash of the password
    bool mayDeclare = false; // may declare tables (flag "declare")
    bool admin = false;      // sees every producer (flag "admin")
};

/// The users of a servlet, read from a users file, and the check of their
/// passwords.
///
/// A users file holds one user a line:
///
///     name:hash[:flags]
///
/// - name: 1 to 64 letters, digits or "_", "-", ".", "@"; each name once.
/// - hash: a whole, salted, slow password hash in the crypt(3) format
///   (checkPasswordHash): yescrypt "$y$...", the default of
///   `tolv-servlet --hash-password`; also "$gy$", "$7$", "$2b$", "$2y$",
///   "$6$"; legacy methods (DES, MD5), "$2a$" and hashes cut short are
///   refused.
/// - flags: words separated by ",": "declare" lets the user declare tables,
///   "admin" lets the user see every producer in the status pages and the
///   JSON API (and, with --private-jobs, every job; without it every user
///   sees every job).
///
/// Blank lines and lines starting with "#" are skipped; a line may end in
/// "\r\n". Any other line is an error that names the file and the line.
///
/// A password is checked with crypt_r against the user's hash. Since a slow
/// hash on every request would bound the servlet's request rate, each user's
/// last password that passed is remembered as a keyed digest (HMAC-SHA-256
/// under a key drawn at start, never written anywhere) and later requests
/// with the same password are compared with it in constant time.
///
/// A name that is not in the file costs the same hash check as a user's: it
/// is checked against the hash of one of the users, the same user for the
/// same name for as long as the file holds the same hashes (chosen by a
/// digest of the name keyed with a digest of all the hashes, which no client
/// knows). So when every user's hash is of one method and cost, an unknown
/// name takes exactly the work of a known one; in a file that mixes methods
/// an unknown name takes the work of some user's method, drawn as often as
/// the users of each method are, and its time does not tell it from a user
/// of that method.
///
/// A name or password holding a NUL is refused without a hash (crypt(3)
/// would read the password only up to it). At most
/// LoginLimits::hashesInFlight hashes run at once; a check that finds none
/// free within LoginLimits::hashWait is answered busy, not refused.
class Users {
public:
    class FileError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    /// What a password check came to: the user, or none; `busy` when no
    /// hash was free to run it (so the password is neither right nor wrong).
    struct Verdict {
        const User* user = nullptr;
        bool busy = false;
    };

    /// Reads the users file at `path`; throws FileError naming the file
    /// (and the line).
    static Users fromFile(const std::string& path, const LoginLimits& limits = LoginLimits());
    /// Reads the text of a users file; `origin` names it in errors.
    Users(const std::string& text, const std::string& origin,
          const LoginLimits& limits = LoginLimits());

    Users(Users&& other) noexcept;
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;

    /// The user, when `password` is that user's.
    Verdict check(const std::string& name, const std::string& password) const;
    /// Whether `password` was found to be `name`'s before: its check needs no hash.
    bool remembers(const std::string& name, const std::string& password) const;
    /// The user, when `password` is that user's (and a hash was free).
    const User* verify(const std::string& name, const std::string& password) const {
        return check(name, password).user;
    }
    /// The hash a check of `name` runs against: the user's own, or for a
    /// name not in the file the one chosen for it.
    const std::string& hashFor(const std::string& name) const;
    const LoginLimits& limits() const { return limits_; }
    /// The bound on hashes at once, and the failed logins by address.
    HashSlots& hashSlots() const { return *slots_; }
    FailureLimiter& failures() const { return *failures_; }
    /// Takes over the hash bound and the failed logins of `before` (a set this one replaces),
    /// so that a reload neither widens the one nor forgets the other.
    void keepLimitsOf(const Users& before) {
        slots_ = before.slots_;
        failures_ = before.failures_;
    }
    const User* find(const std::string& name) const;
    std::size_t size() const { return users_.size(); }

private:
    using Digest = std::array<unsigned char, 32>;
    Digest digest(const std::string& password) const;

    std::map<std::string, User> users_;
    std::vector<const User*> inFileOrder_;
    std::string noUserHash_; // checked for every name when the file holds no user
    Digest choiceKey_;       // a digest of every hash: picks the hash of an unknown name
    Digest key_;
    LoginLimits limits_;
    std::shared_ptr<HashSlots> slots_;
    std::shared_ptr<FailureLimiter> failures_;
    mutable std::mutex verifiedMutex_;
    mutable std::map<std::string, Digest> verified_; // by user name
};

/// A new hash of `password` for a users file: yescrypt at libxcrypt's
/// default cost, with a fresh random salt. Throws std::runtime_error when
/// the library cannot make one.
std::string hashPassword(const std::string& password);

/// The user name and password of an "Authorization: Basic ..." header value,
/// or nothing when it is not one (another scheme, bad base64, no ":").
std::optional<std::pair<std::string, std::string>> basicCredentials(const std::string& header);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_USERS_
