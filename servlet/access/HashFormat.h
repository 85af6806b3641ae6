// -*- C++ -*-
#ifndef TOLV_SERVLET_HASHFORMAT_
#define TOLV_SERVLET_HASHFORMAT_

#include <string>

namespace vrk {
namespace servlet {

/// Throws std::runtime_error, saying why, unless `hash` is a whole password
/// hash of a method the users file takes:
///
/// - yescrypt "$y$params$salt$hash", gost-yescrypt "$gy$...", scrypt
///   "$7$paramssalt$hash": a hash part of 43 characters;
/// - sha512crypt "$6$[rounds=N$]salt$hash": a hash part of 86 characters;
/// - bcrypt "$2b$NN$" or "$2y$NN$" and 53 characters (60 in all); "$2a$",
///   which some systems made wrongly for some passwords, is refused;
///
/// and libxcrypt counts its setting as strong (crypt_checksalt). Every
/// character is one of "./0-9A-Za-z", "$" and, in "rounds=N", "=": a hash cut
/// to its setting, one with a NUL or a blank in it, would never match any
/// password. `user` names the user in the message.
void checkPasswordHash(const std::string& user, const std::string& hash);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_HASHFORMAT_
