#include "SiteSettings.h"

#include <propertyutil/Properties>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kProducerProps = "CircularBufferProducer.props";
const char* const kConverterProps = "XMLConverter.props";
const char* const kLocationKey = "producerServletLocation";
const char* const kSchemaKey = "schemaLocation";
const char* const kSiteFile = "tolv-run.conf";
constexpr int kMaxHeartbeat = 86400;

const char* nonEmpty(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value && *value ? value : nullptr;
}

bool readable(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

/// The API's own directory, as it finds it: HEAD_PATH when set (even empty), else HOME; with the
/// variable's name for messages. Empty name: neither is set.
std::pair<std::string, std::string> apiDirectory(const EnvironmentLookup& environment) {
    for (const char* name : {"HEAD_PATH", "HOME"}) {
        if (const char* value = environment(name)) {
            return {value, std::string("$") + name};
        }
    }
    return {};
}

/// One place a file is looked for: its path and how it was found.
struct Place {
    std::string path;
    std::string origin;
};

std::vector<Place> placesOf(const SettingsSearch& search, const char* file) {
    std::vector<Place> places;
    const auto [directory, variable] = apiDirectory(search.environment);
    if (!variable.empty()) {
        places.push_back({directory + "/" + file, variable});
    }
    for (const std::string& site : search.siteDirectories) {
        places.push_back({site + "/" + file, "site"});
    }
    return places;
}

std::string listed(const std::vector<Place>& places) {
    std::string text;
    for (const Place& place : places) {
        text += (text.empty() ? "" : ", ") + place.path +
                (place.origin == "site" ? "" : " (" + place.origin + ")");
    }
    return text.empty() ? "no file (HEAD_PATH and HOME unset, no site directory)" : text;
}

/// The first place whose file holds `key`; its index, or places.size().
std::size_t firstWith(const std::vector<Place>& places, const char* key, std::string& value) {
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (std::optional<std::string> found = propsValue(places[i].path, key)) {
            if (!found->empty()) {
                value = *found;
                return i;
            }
        }
    }
    return places.size();
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

/// Reads "heartbeat = SECONDS" from a site's tolv-run.conf ("key = value" lines, # comments).
void readSiteFile(const std::string& path, MonitorSettings& settings) {
    std::ifstream in(path);
    int lineNumber = 0;
    for (std::string line; lineNumber < 10000 && std::getline(in, line);) {
        ++lineNumber;
        line = trimmed(line.substr(0, line.find('#')));
        const std::size_t equals = line.find('=');
        if (line.empty() || equals == std::string::npos || trimmed(line.substr(0, equals)) != "heartbeat") {
            continue;
        }
        const std::string value = trimmed(line.substr(equals + 1));
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > kMaxHeartbeat) {
            settings.warnings.push_back(path + ":" + std::to_string(lineNumber) +
                                        ": heartbeat takes whole seconds from 1 to 86400, not '" +
                                        value + "'; it is left out");
            continue;
        }
        settings.siteHeartbeat = static_cast<int>(seconds);
    }
}

void findServlet(const SettingsSearch& search, const std::vector<Place>& places,
                 MonitorSettings& settings) {
    const std::size_t found = firstWith(places, kLocationKey, settings.servlet);
    for (const Place& place : places) {
        if (readable(place.path)) {
            settings.producerProps = place.path; // the first file holds the other keys too
            break;
        }
    }
    if (!search.servletOption.empty()) {
        settings.servlet = search.servletOption;
    } else if (const char* variable = nonEmpty(search.environment, "TOLV_SERVLET")) {
        settings.servlet = variable;
    } else if (found == places.size()) {
        settings.problem = std::string("no servlet URL: no --servlet, TOLV_SERVLET unset, and no ") +
                           kLocationKey + " in " + listed(places) +
                           "; give --servlet URL, set TOLV_SERVLET=URL, or write " + kLocationKey +
                           "=URL into " + kProducerProps + " in one of those directories";
    } else if (places[found].origin != "site") {
        settings.producerProps = places[found].path;
        settings.apiFindsThem = true;
    } else {
        settings.producerProps = places[found].path;
    }
}

} // namespace

std::optional<std::string> propsValue(const std::string& path, const char* key) {
    if (!readable(path)) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return std::nullopt;
    }
    std::unique_ptr<Properties, void (*)(Properties*)> store(newProperties(), Properties_dispose);
    if (store) {
        Properties_load(store.get(), file);
    }
    std::fclose(file);
    const char* value = store ? Properties_getProperty(store.get(), key) : nullptr;
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> siteDirectories(const EnvironmentLookup& environment,
                                         const std::string& installed) {
    if (const char* named = nonEmpty(environment, "TOLV_SITE_DIR")) {
        return {named};
    }
    std::vector<std::string> directories{installed};
    if (installed != "/etc/tolv") {
        directories.emplace_back("/etc/tolv");
    }
    return directories;
}

MonitorSettings findSettings(const SettingsSearch& search) {
    MonitorSettings settings;
    findServlet(search, placesOf(search, kProducerProps), settings);
    const std::vector<Place> converterPlaces = placesOf(search, kConverterProps);
    const std::size_t schemaAt = firstWith(converterPlaces, kSchemaKey, settings.schema);
    if (schemaAt == converterPlaces.size()) {
        settings.schema = search.defaultSchema;
    }
    settings.apiFindsThem = settings.apiFindsThem && schemaAt < converterPlaces.size() &&
                            converterPlaces[schemaAt].origin != "site";
    if (settings.problem.empty() && !readable(settings.schema)) {
        settings.problem = "the reply schema " + settings.schema + " cannot be read (" +
                           (schemaAt < converterPlaces.size()
                                ? std::string(kSchemaKey) + " in " + converterPlaces[schemaAt].path
                                : std::string("the installed one; no ") + kSchemaKey + " in " +
                                      listed(converterPlaces)) +
                           "); write " + kSchemaKey + "=PATH of reply.xsd into " + kConverterProps;
    }
    for (const std::string& site : search.siteDirectories) {
        if (readable(site + "/" + kSiteFile)) {
            readSiteFile(site + "/" + kSiteFile, settings);
            break;
        }
    }
    return settings;
}

std::string propsEscaped(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    if (!escaped.empty() && (escaped[0] == ' ' || escaped[0] == '\t')) {
        escaped.insert(0, 1, '\\');
    }
    return escaped;
}

PrivateHeadPath::PrivateHeadPath(const MonitorSettings& settings,
                                 const EnvironmentLookup& environment) {
    const char* base = nonEmpty(environment, "TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/tolv-run.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot make a directory " + pattern + ": " + std::strerror(errno);
        return;
    }
    path_ = pattern;
    std::string producer;
    if (!settings.producerProps.empty()) {
        std::ifstream in(settings.producerProps, std::ios::binary);
        std::ostringstream copy;
        copy << in.rdbuf();
        producer = copy.str() + "\n";
    }
    // The key read last wins: the URL found goes after the copied keys.
    producer += std::string(kLocationKey) + "=" + propsEscaped(settings.servlet) + "\n";
    if (!writeFile(kProducerProps, producer) ||
        !writeFile(kConverterProps, std::string(kSchemaKey) + "=" + propsEscaped(settings.schema) + "\n")) {
        error_ = "cannot write into " + path_ + ": " + std::strerror(errno);
    }
}

PrivateHeadPath::~PrivateHeadPath() {
    for (const std::string& file : files()) {
        if (::unlink(file.c_str()) != 0) {
            ::rmdir(file.c_str());
        }
    }
}

std::vector<std::string> PrivateHeadPath::files() const {
    std::vector<std::string> all = written_;
    if (!path_.empty()) {
        all.push_back(path_);
    }
    return all;
}

bool PrivateHeadPath::writeFile(const std::string& name, const std::string& content) {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    written_.push_back(file);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0 && errno != EINTR) {
            ::close(fd);
            return false;
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return ::close(fd) == 0;
}
