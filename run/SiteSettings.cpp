/*
 * Settles the servlet URL, reply schema and default heartbeat of a run, and can write the first
 * two out as .props files. findSettings() fills a MonitorSettings in steps, servlet, then schema,
 * then the site's heartbeat, and reports trouble as text in problem or warnings. PrivateHeadPath
 * takes the filled settings, makes a fresh directory and writes both files into it, recording what
 * it creates so that its destructor can remove it.
 */
#include "SiteSettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using tolv::SettingsPlace;

const char* const kProducerProps = "CircularBufferProducer.props";
const char* const kConverterProps = "XMLConverter.props";
const char* const kLocationKey = "producerServletLocation";
const char* const kSchemaKey = "schemaLocation";
const char* const kSiteFile = "tolv-run.conf";
constexpr int kMaxHeartbeat = 86400;

// Strips \r too, so a line from a file with CRLF endings compares and parses like any other; text
// of blanks alone gives an empty string.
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
        // Without a '#', find() gives npos and substr() keeps the whole line. " heartbeat = 30 #
        // slow" becomes "heartbeat = 30".
        line = trimmed(line.substr(0, line.find('#')));
        const std::size_t equals = line.find('=');
        if (line.empty() || equals == std::string::npos || trimmed(line.substr(0, equals)) != "heartbeat") {
            continue;
        }
        const std::string value = trimmed(line.substr(equals + 1));
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it on success, so an older
        // error would reject a good value.
        errno = 0;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // The end pointer must have reached the terminator: "60s" stops at 's' and is refused
        // rather than read as 60.
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > kMaxHeartbeat) {
            settings.warnings.push_back(path + ":" + std::to_string(lineNumber) +
                                        ": heartbeat takes whole seconds from 1 to 86400, not '" +
                                        value + "'; it is left out");
            continue;
        }
        // A later valid line replaces an earlier one, while a bad line leaves the earlier value in
        // force.
        settings.siteHeartbeat = static_cast<int>(seconds);
    }
}

} // namespace

MonitorSettings findSettings(const SettingsSearch& search) {
    MonitorSettings settings;
    const tolv::ServletLocation location =
        tolv::findServletLocation(search.servletOption, search.environment, search.siteDirectories);
    settings.servlet = location.url;
    settings.producerProps = location.producerProps;
    settings.apiFindsThem = location.apiFindsIt;
    settings.problem = location.problem;
    const std::vector<SettingsPlace> converterPlaces =
        tolv::settingsPlaces(search.environment, search.siteDirectories, kConverterProps);
    // An index equal to the size of the list means no place has the key; the checks below test for
    // that before they index converterPlaces.
    const std::size_t schemaAt = tolv::firstPlaceWith(converterPlaces, kSchemaKey, settings.schema);
    if (schemaAt == converterPlaces.size()) {
        settings.schema = search.defaultSchema;
    }
    // Both settings must be found by the API itself: a schema that comes from a site directory or
    // from the default clears the flag even when the servlet's URL needs no help.
    settings.apiFindsThem = settings.apiFindsThem && schemaAt < converterPlaces.size() &&
                            !converterPlaces[schemaAt].inSite();
    // A servlet problem found earlier is kept, so the schema is checked only when there is none
    // yet.
    if (settings.problem.empty() && !tolv::readableFile(settings.schema)) {
        settings.problem = "the reply schema " + settings.schema + " cannot be read (" +
                           (schemaAt < converterPlaces.size()
                                ? std::string(kSchemaKey) + " in " + converterPlaces[schemaAt].path
                                : std::string("the installed one; no ") + kSchemaKey + " in " +
                                      tolv::placesListed(converterPlaces)) +
                           "); write " + kSchemaKey + "=PATH of reply.xsd into " + kConverterProps;
    }
    // The first readable file ends the search, even if it sets no valid heartbeat; later
    // directories are not consulted.
    for (const std::string& site : search.siteDirectories) {
        if (tolv::readableFile(site + "/" + kSiteFile)) {
            readSiteFile(site + "/" + kSiteFile, settings);
            break;
        }
    }
    return settings;
}

// Only the first blank gets a backslash, after the doubling so that this one is not doubled
// itself: a space followed by a\b comes out as a backslash, the space, then a\\b.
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
    const char* base = tolv::nonEmptyVariable(environment, "TMPDIR");
    // mkdtemp overwrites the six X's in place, so the string must be writable and holds the real
    // name afterwards.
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
        // The added newline ends a last line that lacks one; otherwise the location key would be
        // glued to it.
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
    // Relies on files() listing the directory last: unlink fails on a directory and rmdir then
    // removes it, which works once it is empty.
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
    // Recorded as soon as the file exists, before any byte is written, so a file left half written
    // by an error is removed as well.
    written_.push_back(file);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0 && errno != EINTR) {
            ::close(fd);
            return false;
        }
        // A write may take only part of the content, so the loop goes on from the bytes done; an
        // interrupted one adds nothing and is retried.
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return ::close(fd) == 0;
}
