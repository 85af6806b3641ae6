// Finds the servlet's address, the certificates to trust and the user's password.
#include "Settings.h"

#include <propertyutil/Properties>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The producers' settings file, when there is one to read.
std::string producerPropsPath() {
    const char* head = std::getenv("HEAD_PATH");
    const char* directory = head != nullptr ? head : std::getenv("HOME");
    return directory == nullptr ? "" : std::string(directory) + "/CircularBufferProducer.props";
}

struct ProducerSettings {
    std::string location, caFile, caPath, path;
};

ProducerSettings readProducerSettings() {
    ProducerSettings settings;
    settings.path = producerPropsPath();
    if (settings.path.empty())
        return settings;
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(settings.path.c_str(), "r"),
                                                       &std::fclose);
    if (!file)
        return settings;
    std::unique_ptr<Properties, decltype(&Properties_dispose)> properties(newProperties(),
                                                                          &Properties_dispose);
    Properties_load(properties.get(), file.get());
    const auto value = [&](const char* key) {
        const char* text = Properties_getProperty(properties.get(), key);
        return std::string(text ? text : "");
    };
    settings.location = value("producerServletLocation");
    settings.caFile = value("producerServletCAFile");
    settings.caPath = value("producerServletCAPath");
    return settings;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads a line from the terminal with echo off; nothing when there is no terminal.
std::optional<std::string> promptPassword(const std::string& user, const std::string& origin) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr)
        return std::nullopt;
    std::unique_ptr<FILE, decltype(&std::fclose)> owner(tty, &std::fclose);
    const int fd = fileno(tty);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0)
        return std::nullopt;
    std::fprintf(tty, "Password for %s at %s: ", user.c_str(), origin.c_str());
    std::fflush(tty);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    for (int c = std::fgetc(tty); c != EOF && c != '\n' && line.size() < 4096; c = std::fgetc(tty))
        line += static_cast<char>(c);
    tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(tty, "\n");
    return line;
}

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
    std::string rest = origin.substr(origin.find("://") + 3);
    rest = rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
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
    const auto finish = [&] {
        if (matching && !found && (login.empty() || entry.login == login))
            found = entry;
        entry = NetrcEntry();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        const bool hasValue = i + 1 < tokens.size();
        if (token == "machine" && hasValue) {
            finish();
            matching = tokens[++i] == host;
        } else if (token == "default") {
            finish();
            matching = true;
        } else if (token == "login" && hasValue) {
            entry.login = tokens[++i];
        } else if (token == "password" && hasValue) {
            entry.password = tokens[++i];
        } else if (token == "macdef") {
            finish();
            matching = false;
            while (i + 1 < tokens.size() && !tokens[i + 1].empty())
                ++i;
        }
    }
    finish();
    return found;
}

ServletAddress resolveAddress(const std::optional<std::string>& servletOption,
                              const std::optional<std::string>& userOption) {
    const ProducerSettings producer = readProducerSettings();
    std::string url;
    if (servletOption)
        url = *servletOption;
    else if (const char* fromEnvironment = environment("TOLV_SERVLET"))
        url = fromEnvironment;
    else
        url = producer.location;
    if (url.empty()) {
        throw CommandError(exitUsage,
                           "no servlet: give --servlet URL or set TOLV_SERVLET (" +
                               (producer.path.empty() ? std::string("neither HEAD_PATH nor HOME is set")
                                                      : producer.path + " names none") +
                               ")");
    }
    ServletAddress address;
    address.base = originOf(url);
    address.caFile = producer.caFile;
    address.caPath = producer.caPath;
    if (address.caFile.empty() && address.caPath.empty()) {
        if (const char* bundle = environment("CURL_CA_BUNDLE"))
            address.caFile = bundle;
    }
    const char* home = environment("HOME");
    const std::string netrc = home ? readWhole(std::string(home) + "/.netrc") : "";
    const std::string host = hostOf(address.base);
    if (!userOption) {
        if (const auto entry = netrcEntry(netrc, host, ""); entry && !entry->login.empty()) {
            address.user = entry->login;
            address.password = entry->password;
        }
        return address;
    }
    address.user = *userOption;
    if (const char* password = std::getenv("TOLV_PASSWORD")) {
        address.password = password;
    } else if (const auto entry = netrcEntry(netrc, host, address.user)) {
        address.password = entry->password;
    } else if (const auto typed = promptPassword(address.user, address.base)) {
        address.password = *typed;
    } else {
        throw CommandError(exitUsage, "no password for user " + address.user +
                                          ": set TOLV_PASSWORD or add a ~/.netrc entry for " +
                                          host);
    }
    return address;
}
