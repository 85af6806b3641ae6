// -*- C++ -*-
#ifndef TOLV_SERVLET_USERS_
#define TOLV_SERVLET_USERS_

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vrk {
namespace servlet {

struct User {
    std::string name;
    std::string hash;        // a crypt(3) hash of the password
    bool mayDeclare = false; // may declare tables (flag "declare")
};

/// The users of a servlet, read from a users file, and the check of their
/// passwords.
///
/// A users file holds one user a line:
///
///     name:hash[:flags]
///
/// - name: 1 to 64 letters, digits or "_", "-", ".", "@"; each name once.
/// - hash: a salted, slow password hash in the crypt(3) format, of a method
///   libxcrypt counts as strong (yescrypt "$y$...", the default of
///   `tolv-servlet --hash-password`; also "$gy$", "$7$", "$2b$", "$6$", ...);
///   legacy methods (DES, MD5) are refused.
/// - flags: words separated by ",": "declare" lets the user declare tables.
///
/// Blank lines and lines starting with "#" are skipped; a line may end in
/// "\r\n". Any other line is an error that names the file and the line.
///
/// A password is checked with crypt_r against the user's hash. Since a slow
/// hash on every request would bound the servlet's request rate, each user's
/// last password that passed is remembered as a keyed digest (HMAC-SHA-256
/// under a key drawn at start, never written anywhere) and later requests
/// with the same password are compared with it in constant time. A name
/// that is not in the file costs a hash check all the same, so that timing
/// does not tell which names exist.
class Users {
public:
    class FileError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    /// Reads the users file at `path`; throws FileError naming the file
    /// (and the line).
    static Users fromFile(const std::string& path);
    /// Reads the text of a users file; `origin` names it in errors.
    Users(const std::string& text, const std::string& origin);

    Users(Users&& other) noexcept;
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;

    /// The user, when `password` is that user's.
    const User* verify(const std::string& name, const std::string& password) const;
    const User* find(const std::string& name) const;
    std::size_t size() const { return users_.size(); }

private:
    using Digest = std::array<unsigned char, 32>;
    Digest digest(const std::string& password) const;

    std::map<std::string, User> users_;
    std::string unknownUserHash_; // checked for names not in the file
    Digest key_;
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
