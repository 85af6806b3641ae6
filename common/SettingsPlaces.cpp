// The places of the producers' settings files and the servlet's URL found in them.
#include "SettingsPlaces.h"

#include <propertyutil/Properties>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tolv {

namespace {

const char* const kProducerProps = "CircularBufferProducer.props";
const char* const kLocationKey = "producerServletLocation";

/// The API's own directory, as it finds it: HEAD_PATH when set (even empty), else HOME; with the
/// variable's name for messages. Empty name: neither is set.
std::pair<std::string, std::string> apiDirectory(const EnvironmentLookup& environment) {
    // A variable that is set but empty ends the search too: with HEAD_PATH="" the directory is ""
    // and HOME is not looked at, so settingsPlaces() builds "/CircularBufferProducer.props".
    for (const char* name : {"HEAD_PATH", "HOME"}) {
        if (const char* value = environment(name)) {
            return {value, std::string("$") + name};
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> siteDirectories(const EnvironmentLookup& environment,
                                         const std::string& installed) {
    // A directory named here replaces both standard ones; it is not put in front of them.
    if (const char* named = nonEmptyVariable(environment, "TOLV_SITE_DIR")) {
        return {named};
    }
    std::vector<std::string> directories{installed};
    if (installed != "/etc/tolv") {
        directories.emplace_back("/etc/tolv");
    }
    return directories;
}

std::vector<SettingsPlace> settingsPlaces(const EnvironmentLookup& environment,
                                          const std::vector<std::string>& sites,
                                          const std::string& file) {
    std::vector<SettingsPlace> places;
    const auto [directory, variable] = apiDirectory(environment);
    // The test is on the variable's name because an empty directory is a valid answer here;
    // testing the directory would drop the place for an empty HEAD_PATH.
    if (!variable.empty()) {
        places.push_back({directory + "/" + file, variable});
    }
    for (const std::string& site : sites) {
        places.push_back({site + "/" + file, "site"});
    }
    return places;
}

// A place is passed over alike when its file can't be read, lacks the key or holds it with an
// empty value, so a blank entry in an early file does not hide a later one. `value` is written
// only on success, and the result must be compared with places.size() before it is used as an
// index.
std::size_t firstPlaceWith(const std::vector<SettingsPlace>& places, const char* key,
                           std::string& value) {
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

std::string placesListed(const std::vector<SettingsPlace>& places) {
    std::string text;
    for (const SettingsPlace& place : places) {
        text += (text.empty() ? "" : ", ") + place.path +
                (place.inSite() ? "" : " (" + place.origin + ")");
    }
    return text.empty() ? "no file (HEAD_PATH and HOME unset, no site directory)" : text;
}

// stat() follows symbolic links, so a link to a regular file passes while a directory or a FIFO
// does not. access() tests with the process's real user id, not the effective one.
bool readableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> propsValue(const std::string& path, const char* key) {
    if (!readableFile(path)) {
        return std::nullopt;
    }
    // The path may have changed since readableFile() looked at it: O_NONBLOCK keeps the open from
    // waiting on a FIFO put there meanwhile, and O_NOCTTY keeps a terminal from becoming the
    // controlling one. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        // When fdopen() fails the descriptor still belongs to this function; once it succeeds, the
        // fclose() below closes both.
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
    // The string is built before `store` is destroyed, so the result does not depend on memory the
    // store owns.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

ServletLocation findServletLocation(const std::string& option, const EnvironmentLookup& environment,
                                    const std::vector<std::string>& sites) {
    ServletLocation location;
    const std::vector<SettingsPlace> places = settingsPlaces(environment, sites, kProducerProps);
    std::string named;
    const std::size_t found = firstPlaceWith(places, kLocationKey, named);
    // With a URL from the option or the variable, the search result above goes unused and
    // apiFindsIt stays false, even if a file names the same URL.
    if (!option.empty() || nonEmptyVariable(environment, "TOLV_SERVLET")) {
        location.url = !option.empty() ? option : nonEmptyVariable(environment, "TOLV_SERVLET");
        location.source = !option.empty() ? "--servlet" : "TOLV_SERVLET";
        // Being readable is enough here, unlike in firstPlaceWith(): the file chosen need not hold
        // the URL's key.
        for (const SettingsPlace& place : places) {
            if (readableFile(place.path)) {
                location.producerProps = place.path;  // the first file holds the other keys too
                break;
            }
        }
    } else if (found == places.size()) {
        location.problem = std::string("no servlet URL: no --servlet, TOLV_SERVLET unset, and no ") +
                           kLocationKey + " in " + placesListed(places) +
                           "; give --servlet URL, set TOLV_SERVLET=URL, or write " + kLocationKey +
                           "=URL into " + kProducerProps + " in one of those directories";
    } else {
        location.url = named;
        location.source = places[found].path;
        location.producerProps = places[found].path;
        // If the $HOME file lacks the key and the first site's file has it, `found` is 1 and this
        // is false: the API does not look in site directories.
        location.apiFindsIt = !places[found].inSite();
    }
    return location;
}

}  // namespace tolv
