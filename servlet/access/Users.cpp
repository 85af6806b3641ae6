// The users file, password checks through libxcrypt, and HTTP Basic
// credentials.
#include "access/Users.h"

#include "access/HashFormat.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace vrk {
namespace servlet {
namespace {

// Turns the text of a users file into a map of users and checks names and passwords against it.
// The constructor parses each line, then derives the key that picks a hash for unknown names and
// draws a random key for remembered passwords. check() first tries the remembered digest, then
// takes a hash slot and runs the slow crypt hash; a success is stored for the next request. The
// user map stays unchanged after construction, so only the remembered digests need a mutex.
// basicCredentials() stands apart and yields the name and password to check.
constexpr std::size_t maxNameLength = 64;
constexpr std::size_t maxFileBytes = 1024 * 1024;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == '@';
}

// The allowed characters leave out ":", which ends the name both in a users file line and in Basic
// credentials.
bool isUserName(const std::string& name) {
    return !name.empty() && name.size() <= maxNameLength &&
           std::all_of(name.begin(), name.end(), isNameCharacter);
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty field. So
// a line ending in ":" has an empty flag, which parseLine refuses as unknown.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // Without a further separator `end` is npos, and substr cuts the oversized length to the
        // rest of the text.
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// crypt_r with its working storage on the heap (it is large for a stack).
std::string cryptHash(const std::string& password, const std::string& setting) {
    // make_unique zeroes the structure, which crypt_r needs before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
    // crypt_r reports failure by a null pointer or a string starting with "*". Both become an
    // empty string, which cannot equal a stored hash, since that is never empty.
    return hash && hash[0] != '*' ? hash : "";
}

bool sameBytes(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp takes a single length, so the sizes must be equal first; its time does not
    // depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newSetting() {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 asks for the default cost, and a null pointer for random bytes lets libxcrypt
    // draw the salt from the system.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))
        throw std::runtime_error("cannot make a password salt (libxcrypt has no yescrypt)");
    return setting;
}

User parseLine(const std::string& line) {
    const std::vector<std::string> fields = split(line, ':');
    if (fields.size() < 2 || fields.size() > 3)
        throw std::runtime_error("expected name:hash or name:hash:flags");
    User user{fields[0], fields[1], false, false};
    if (!isUserName(user.name)) {
        throw std::runtime_error("a user name is 1 to 64 letters, digits or _ - . @, not \"" +
                                 user.name + "\"");
    }
    // Throws for a hash that could never match, so such a line fails when the file is read and not
    // at the user's first login.
    checkPasswordHash(user.name, user.hash);
    if (fields.size() == 3) {
        for (const std::string& flag : split(fields[2], ',')) {
            if (flag == "declare")
                user.mayDeclare = true;
            else if (flag == "admin")
                user.admin = true;
            else
                throw std::runtime_error("unknown flag \"" + flag + "\" (known: declare, admin)");
        }
    }
    return user;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict base64 (padding required); nothing when malformed.
std::optional<std::string> base64Decoded(const std::string& text) {
    // An empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding counts only in the last group of four. Elsewhere "=" goes to base64Value, which
        // gives -1, and the text is refused.
        const int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
        // One "=" in the third place with another character after it, as in "QQ=x", is malformed.
        if (padding == 1 && text[at + 2] == '=')
            return std::nullopt;
        unsigned long group = 0;
        for (int i = 0; i < 4 - padding; ++i) {
            const int value = base64Value(text[at + i]);
            if (value < 0)
                return std::nullopt;
            group = (group << 6) | static_cast<unsigned long>(value);
        }
        // Fills the group up to 24 bits, so the same shifts serve a short group. "TQ==" gives 19
        // and 16, so 1232, shifted by 12 to 5046272; its top byte is 77, "M", and the loop below
        // emits just that one.
        group <<= 6 * padding;
        for (int i = 0; i < 3 - padding; ++i)
            out += static_cast<char>((group >> (16 - 8 * i)) & 0xFF);
    }
    return out;
}

} // namespace

Users Users::fromFile(const std::string& path, const LoginLimits& limits) {
    struct stat status {};
    // Checked before opening, since opening a FIFO could block and a directory has no text to
    // read.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        throw FileError(path + ": not a readable regular file");
    if (static_cast<std::size_t>(status.st_size) > maxFileBytes)
        throw FileError(path + ": larger than " + std::to_string(maxFileBytes) + " bytes");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw FileError(path + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    return Users(text.str(), path, limits);
}

Users::Users(const std::string& text, const std::string& origin, const LoginLimits& limits)
    : limits_(limits), slots_(std::make_shared<HashSlots>(limits.hashesInFlight)),
      failures_(std::make_shared<FailureLimiter>(limits)) {
    std::string everyHash;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        try {
            User user = parseLine(line);
            if (users_.count(user.name))
                throw std::runtime_error("user " + user.name + " is named twice");
            everyHash += user.hash + "\n";
            // Copied out because `user` is moved from in the next statement.
            const std::string name = user.name;
            // Map nodes do not move when others are added, so these pointers stay valid as the map
            // grows.
            inFileOrder_.push_back(&users_.emplace(name, std::move(user)).first->second);
        } catch (const std::runtime_error& e) {
            // Adds the place to the plain reasons thrown by parseLine and the test for duplicates.
            // One bad line rejects the whole text.
            throw FileError(origin + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    // Depends on nothing but the hashes and their order, so reading an unchanged file again picks
    // the same hash for an unknown name.
    SHA256(reinterpret_cast<const unsigned char*>(everyHash.data()), everyHash.size(),
           choiceKey_.data());
    // With no user there is no hash to borrow, so a fresh setting gives crypt_r something to work
    // on and the check still costs a hash.
    if (inFileOrder_.empty())
        noUserHash_ = newSetting();
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random bytes for the password digest key");
}

// The mutex cannot be moved, so the new object gets its own, and `other` must not be in use by
// another thread meanwhile. Moving the map keeps its nodes, so the pointers in inFileOrder_ still
// hold.
Users::Users(Users&& other) noexcept
    : users_(std::move(other.users_)), inFileOrder_(std::move(other.inFileOrder_)),
      noUserHash_(std::move(other.noUserHash_)), choiceKey_(other.choiceKey_), key_(other.key_),
      limits_(other.limits_), slots_(std::move(other.slots_)),
      failures_(std::move(other.failures_)), verified_(std::move(other.verified_)) {}

Users::Digest Users::digest(const std::string& password) const {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(password.data()), password.size(), out.data(),
         &length);
    return out;
}

const User* Users::find(const std::string& name) const {
    const auto found = users_.find(name);
    return found == users_.end() ? nullptr : &found->second;
}

const std::string& Users::hashFor(const std::string& name) const {
    if (const User* user = find(name))
        return user->hash;
    if (inFileOrder_.empty())
        return noUserHash_;
    unsigned char pick[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), choiceKey_.data(), static_cast<int>(choiceKey_.size()),
         reinterpret_cast<const unsigned char*>(name.data()), name.size(), pick, &length);
    unsigned long long index = 0;
    // The first 8 bytes of the digest form a number, high byte first. With 3 users a value of 10
    // picks index 1, the second user in the file.
    for (int i = 0; i < 8; ++i)
        index = (index << 8) | pick[i];
    return inFileOrder_[index % inFileOrder_.size()]->hash;
}

Users::Verdict Users::check(const std::string& name, const std::string& password) const {
    if (name.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
        return {};
    const User* user = find(name);
    // A remembered password returns here without taking a hash slot, so known clients get through
    // even when all slots are taken.
    if (user && remembers(name, password))
        return {user, false};
    const std::string& hash = hashFor(name);
    bool same = false;
    {
        // The inner block gives the slot back as soon as the hash is done, before the digest is
        // made and the mutex taken.
        const auto slot = slots_->take(limits_.hashWait);
        if (!slot)
            return {nullptr, true};
        same = sameBytes(cryptHash(password, hash), hash);
    }
    // `user` is tested only after the hash has run, so an unknown name costs the same. The test is
    // needed: an unknown name sent with the password of the user whose hash was borrowed gives
    // `same` as true.
    if (!same || !user)
        return {};
    const Digest given = digest(password);
    std::lock_guard<std::mutex> lock(verifiedMutex_);
    // Only names from the file get here, so the map holds at most one digest per user; a new
    // success replaces the older one.
    verified_[name] = given;
    return {user, false};
}

bool Users::remembers(const std::string& name, const std::string& password) const {
    // Computed before the lock, so parallel requests hold the mutex only for the lookup and
    // compare.
    const Digest given = digest(password);
    std::lock_guard<std::mutex> lock(verifiedMutex_);
    const auto known = verified_.find(name);
    return known != verified_.end() &&
           CRYPTO_memcmp(known->second.data(), given.data(), given.size()) == 0;
}

std::string hashPassword(const std::string& password) {
    const std::string hash = cryptHash(password, newSetting());
    if (hash.empty())
        throw std::runtime_error("cannot hash the password");
    return hash;
}

std::optional<std::pair<std::string, std::string>> basicCredentials(const std::string& header) {
    const std::size_t blank = header.find(' ');
    // The scheme must be exactly as long as "basic", which also keeps the loop below inside that
    // literal.
    if (blank == std::string::npos || blank != 5)
        return std::nullopt;
    for (std::size_t i = 0; i < blank; ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != "basic"[i])
            return std::nullopt;
    }
    std::size_t start = header.find_first_not_of(' ', blank);
    const std::size_t end = header.find_last_not_of(' ');
    if (start == std::string::npos)
        return std::nullopt;
    const auto decoded = base64Decoded(header.substr(start, end + 1 - start));
    if (!decoded)
        return std::nullopt;
    // Splits at the first colon, so a password may hold colons itself: "ann:a:b" gives "ann" and
    // "a:b".
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

} // namespace servlet
} // namespace vrk
