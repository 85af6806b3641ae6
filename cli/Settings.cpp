// Finds the servlet's address, the certificates to trust and the user's password.
#include "Settings.h"

#include "SettingsPlaces.h"

#include <curl/curl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using tolv::EnvironmentLookup;
using tolv::nonEmptyVariable;

// Where the authority of a URL (user-info, host and port) begins and ends.
std::pair<std::size_t, std::size_t> authorityOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {std::string::npos, std::string::npos};
    const std::size_t begin = scheme + 3;
    // The search gives npos when no path, query or fragment follows; the minimum turns that into
    // the end of the text.
    return {begin, std::min(url.find_first_of("/?#", begin), url.size())};
}

// libcurl's decoding, as the producer API's requests decode a URL's user-info.
std::string percentDecoded(const std::string& text) {
    int length = 0;
    // The buffer belongs to libcurl and has to go back through curl_free. The length is taken from
    // the call, not from a terminator, so a decoded "%00" does not cut the text short. "p%40w"
    // becomes "p@w"; if decoding fails, the text is returned as it was.
    std::unique_ptr<char, decltype(&curl_free)> decoded(
        curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length), &curl_free);
    return decoded ? std::string(decoded.get(), static_cast<std::size_t>(length)) : text;
}

std::string readWhole(const std::string& path) {
    // A file that cannot be opened reads as empty text, which for a netrc file means no entries.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads a line from the terminal with echo off; nothing when there is no terminal.
std::optional<std::string> promptPassword(const std::string& user, const std::string& origin) {
    // Opening the terminal itself keeps the prompt working when standard input or output is
    // redirected.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return std::nullopt;
    std::unique_ptr<FILE, decltype(&std::fclose)> owner(tty, &std::fclose);
    const int fd = fileno(tty);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0)
        return std::nullopt;
    std::fprintf(tty, "Password for %s at %s: ", user.c_str(), origin.c_str());
    // Pushes the prompt out before the read blocks; C also requires a flush between writing to and
    // reading from the same stream.
    std::fflush(tty);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before echo went off, so stray earlier keys do not end
    // up in the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    // Ends at a newline, at end of input or after 4096 bytes. An empty line comes back as an empty
    // password, which differs from nullopt, the sign that there is no usable terminal.
    for (int c = std::fgetc(tty); c != EOF && c != '\n' && line.size() < 4096; c = std::fgetc(tty))
        line += static_cast<char>(c);
    tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the cursor is moved to the next line here.
    std::fprintf(tty, "\n");
    return line;
}

// Splits netrc text into words, ignoring the rest of a line from a word that begins with '#'.
// Words read by >> are never empty, so an empty token can stand unmistakably for a blank line,
// which netrcEntry needs to find the end of a macro.
std::vector<std::string> netrcTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word[0] == '#')
                break;
            tokens.push_back(word);
        }
        if (line.empty())
            tokens.emplace_back(); // a blank line ends a macro definition
    }
    return tokens;
}

} // namespace

std::string hostOf(const std::string& origin) {
    // Expects an origin that contains "://", as servletUrl builds it.
    std::string rest = origin.substr(origin.find("://") + 3);
    rest = rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
    // An IPv6 address has colons of its own, so it is cut at its bracket rather than at the first
    // colon: "[::1]:8443" gives "::1".
    if (!rest.empty() && rest[0] == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

std::optional<NetrcEntry> netrcEntry(const std::string& text, const std::string& host,
                                     const std::string& login) {
    const std::vector<std::string> tokens = netrcTokens(text);
    std::optional<NetrcEntry> found;
    bool matching = false;
    NetrcEntry entry;
    // Closes the entry read so far. It runs whenever a new entry or a macro starts, keeps the
    // first entry that fits host and login, and clears the fields so that nothing leaks into the
    // next entry. With an empty login the host alone decides.
    const auto finish = [&] {
        if (matching && !found && (login.empty() || entry.login == login))
            found = entry;
        entry = NetrcEntry();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // A keyword that is the last token has no value to read; this check keeps the ++i below
        // inside the vector.
        const bool hasValue = i + 1 < tokens.size();
        if (token == "machine" && hasValue) {
            finish();
            matching = tokens[++i] == host;
        } else if (token == "default") {
            // Matches whatever the host is, but an earlier machine entry that fits has already
            // been kept, so "default" acts as the fallback when it stands last.
            finish();
            matching = true;
        } else if (token == "login" && hasValue) {
            entry.login = tokens[++i];
        } else if (token == "password" && hasValue) {
            entry.password = tokens[++i];
        } else if (token == "macdef") {
            finish();
            matching = false;
            // Skips the macro's body, whose words could look like keywords, and stops in front of
            // the empty token, which then matches no branch.
            while (i + 1 < tokens.size() && !tokens[i + 1].empty())
                ++i;
        }
    }
    // The last entry has no keyword after it to close it.
    finish();
    return found;
}

std::string withoutUserInfo(const std::string& url) {
    const auto [begin, end] = authorityOf(url);
    const std::size_t at = begin == std::string::npos ? std::string::npos : url.rfind('@', end - 1);
    if (at == std::string::npos || at < begin)
        return url;
    return url.substr(0, begin) + url.substr(at + 1);
}

ServletUrl servletUrl(const std::string& url) {
    const std::string shown = withoutUserInfo(url);
    const auto [begin, end] = authorityOf(url);
    std::string scheme = begin == std::string::npos ? "" : url.substr(0, begin - 3);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); // "HTTPS://", as the API reads it
    if (scheme != "http" && scheme != "https")
        throw CommandError(exitUsage, "servlet address " + shown + " needs the scheme http:// or https://");
    // The scheme test above has already thrown for a URL without "://", so begin and end are real
    // positions here.
    const std::size_t at = url.rfind('@', end - 1);
    const std::size_t hostBegin = at == std::string::npos || at < begin ? begin : at + 1;
    if (hostBegin == end)
        throw CommandError(exitUsage, "servlet address " + shown + " names no host");
    ServletUrl parsed;
    parsed.origin = scheme + "://" + url.substr(hostBegin, end - hostBegin);
    if (hostBegin != begin) {
        const std::string userInfo = url.substr(begin, hostBegin - 1 - begin);
        // Split at the first colon and decode afterwards: "alice:p:w" gives the password "p:w",
        // and an encoded "%3A" in the user name is not taken for the separator.
        const std::size_t colon = userInfo.find(':');
        parsed.user = percentDecoded(userInfo.substr(0, colon));
        // An empty password is left unset, so that setPassword goes on to the other sources.
        if (colon != std::string::npos && colon + 1 < userInfo.size())
            parsed.password = percentDecoded(userInfo.substr(colon + 1));
    }
    return parsed;
}

namespace {

// The certificates to trust: the producers' own settings, else CURL_CA_BUNDLE.
void setTrust(ServletAddress& address, const std::string& producerProps,
              const EnvironmentLookup& environment) {
    if (!producerProps.empty()) {
        address.caFile = tolv::propsValue(producerProps, "producerServletCAFile").value_or("");
        address.caPath = tolv::propsValue(producerProps, "producerServletCAPath").value_or("");
    }
    // Either setting from the producers is enough to keep the variable out; the two sources are
    // not mixed. When both fields stay empty, get leaves libcurl's own defaults in place.
    if (address.caFile.empty() && address.caPath.empty()) {
        if (const char* bundle = nonEmptyVariable(environment, "CURL_CA_BUNDLE"))
            address.caFile = bundle;
    }
}

// The user's password, and where it came from for the messages.
void setPassword(ServletAddress& address, const ServletUrl& url, const tolv::ServletLocation& location,
                 const std::string& netrc, const EnvironmentLookup& environment) {
    // Expects address.base and a non-empty address.user, both set by resolveAddress. The first
    // source that has a password wins, and the prompt comes last because it waits for a person.
    const std::string host = hostOf(address.base);
    if (const char* password = nonEmptyVariable(environment, "TOLV_PASSWORD")) {
        address.password = password;
        address.credentialSource = "TOLV_PASSWORD";
    } else if (url.password && url.user == address.user) {
        address.password = *url.password;
        address.credentialSource = "the URL of " + location.source;
    } else if (const auto entry = netrcEntry(netrc, host, address.user)) {
        address.password = entry->password;
        address.credentialSource = "~/.netrc";
    } else if (const auto typed = promptPassword(address.user, address.base)) {
        address.password = *typed;
        address.credentialSource = "the prompt";
    } else {
        throw CommandError(exitUsage, "no password for user " + address.user +
                                          ": set TOLV_PASSWORD or add a ~/.netrc entry for " + host);
    }
}

} // namespace

ServletAddress resolveAddress(const std::optional<std::string>& servletOption,
                              const std::optional<std::string>& userOption,
                              const EnvironmentLookup& environment,
                              const std::vector<std::string>& siteDirectories) {
    const tolv::ServletLocation location =
        tolv::findServletLocation(servletOption.value_or(""), environment, siteDirectories);
    if (location.url.empty())
        throw CommandError(exitUsage, location.problem);
    const ServletUrl url = servletUrl(location.url);
    // The same URL is accepted with its password when it comes from another source, since it then
    // does not stand on the command line.
    if (url.password && location.source == "--servlet") {
        throw CommandError(exitUsage, "--servlet takes no password (other users see a command "
                                      "line): give --user NAME, and the password in TOLV_PASSWORD "
                                      "or ~/.netrc");
    }
    ServletAddress address;
    address.base = url.origin;
    setTrust(address, location.producerProps, environment);
    const char* home = nonEmptyVariable(environment, "HOME");
    const std::string netrc = home ? readWhole(std::string(home) + "/.netrc") : "";
    // The option replaces the URL's user even when it is empty; an empty name leads to the netrc
    // lookup below.
    address.user = userOption ? *userOption : url.user;
    if (address.user.empty()) {
        // The empty login accepts the first entry for the host, but one without a login cannot
        // name a user and is ignored. The address is then returned without credentials, and get
        // sends none.
        if (const auto entry = netrcEntry(netrc, hostOf(address.base), ""); entry && !entry->login.empty()) {
            address.user = entry->login;
            address.password = entry->password;
            address.credentialSource = "~/.netrc";
        }
        return address;
    }
    setPassword(address, url, location, netrc, environment);
    return address;
}
