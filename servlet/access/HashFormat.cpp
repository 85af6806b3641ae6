// The forms of the password hashes a users file takes, checked at start
// without running a hash.
#include "access/HashFormat.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace vrk {
namespace servlet {
namespace {

// Spelled out as ranges because std::isalnum depends on the locale.
bool isHashCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '/';
}

// True for an empty text as well, so wholeHash() has to check the length of the hash part itself.
bool allHashCharacters(const std::string& text) {
    return std::all_of(text.begin(), text.end(), isHashCharacter);
}

std::vector<std::string> fields(const std::string& hash) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = hash.find('$', start);
        // For the last field `end` is npos, and substr cuts the oversized count down to what is
        // left. A trailing "$" yields an empty last field.
        out.push_back(hash.substr(start, end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// A method whose hash is "$id$" then `settingFields` fields, then the hash part.
struct Method {
    const char* prefix;
    const char* name;
    // Fields between the id and the hash part, without sha512crypt's optional rounds field.
    std::size_t settingFields;
    // Each character carries 6 bits: 43 hold a 256-bit hash, 86 a 512-bit one.
    std::size_t hashLength;
};

const Method methods[] = {
    {"$y$", "yescrypt", 2, 43},
    {"$gy$", "gost-yescrypt", 2, 43},
    {"$7$", "scrypt", 1, 43},
    {"$6$", "sha512crypt", 1, 86},
};

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool wholeBcrypt(const std::string& hash) {
    // The size is tested first, which makes the indexing valid. 60 is the 7 characters of
    // "$2b$NN$" and 53 of salt and hash.
    return hash.size() == 60 && hash[3] == '$' && hash[6] == '$' &&
           std::isdigit(static_cast<unsigned char>(hash[4])) &&
           std::isdigit(static_cast<unsigned char>(hash[5])) && allHashCharacters(hash.substr(7));
}

bool wholeHash(const Method& method, const std::string& hash) {
    std::vector<std::string> parts = fields(hash); // "", id, setting..., hash part
    // sha512crypt's optional "rounds=N" is one setting field more.
    if (method.prefix == std::string("$6$") && parts.size() > 2 && startsWith(parts[2], "rounds="))
        parts.erase(parts.begin() + 2);
    // "$6$salt$hash" splits into "", "6", "salt" and "hash": 2 + 1 + 1 = 4 parts. A bare "$6$salt"
    // gives 3 and fails here, while "$6$salt$" gives 4 and fails on the length below.
    if (parts.size() != 2 + method.settingFields + 1)
        return false;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (!allHashCharacters(parts[i]))
            return false;
    }
    return parts.back().size() == method.hashLength;
}

// Returns the error for the caller to throw; the text names the user but does not repeat the hash.
std::runtime_error refused(const std::string& user, const std::string& why) {
    return std::runtime_error("the hash of " + user + " " + why +
                              " (make one with tolv-servlet --hash-password)");
}

} // namespace

void checkPasswordHash(const std::string& user, const std::string& hash) {
    // This comes first because crypt_checksalt() reads a C string and would stop at a NUL. Without
    // the cast, bytes from 0x80 up could be negative and pass for control characters.
    if (std::any_of(hash.begin(), hash.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        throw refused(user, "holds a NUL, a blank or a control character, which no hash holds");
    // Such a hash would be refused further down anyway; testing it here gives the reason.
    if (startsWith(hash, "$2a$"))
        throw refused(user, "is a $2a$ bcrypt hash, made wrongly by some systems for some "
                            "passwords; the users file takes $2b$ and $2y$");
    // crypt_checksalt() judges the method and setting, not whether the hash part is complete,
    // hence the checks that follow.
    if (hash.empty() || hash[0] != '$' || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
        throw refused(user, "is not one of a strong method");
    // Handled apart from the table because bcrypt joins salt and hash without a "$" between them.
    if (startsWith(hash, "$2b$") || startsWith(hash, "$2y$")) {
        if (!wholeBcrypt(hash))
            throw refused(user, "is not a whole bcrypt hash: $2b$NN$ and 53 characters");
        return;
    }
    for (const Method& method : methods) {
        if (!startsWith(hash, method.prefix))
            continue;
        if (!wholeHash(method, hash)) {
            throw refused(user, "is not a whole " + std::string(method.name) +
                                    " hash (cut to its setting?): it ends in \"$\" and " +
                                    std::to_string(method.hashLength) +
                                    " characters of ./0-9A-Za-z");
        }
        return;
    }
    // Reached by a method that crypt accepts but `methods` does not list; taking a new one needs a
    // row there.
    throw refused(user, "is not one of yescrypt, gost-yescrypt, scrypt, bcrypt or sha512crypt");
}

} // namespace servlet
} // namespace vrk
