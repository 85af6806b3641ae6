// -*- C++ -*-
#ifndef TOLV_CLIENT_SETTINGSPLACES_
#define TOLV_CLIENT_SETTINGSPLACES_

#include "EnvironmentLookup.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolv {

/// Where the client programs look for the producers' settings. The producer API reads its files
/// (CircularBufferProducer.props, XMLConverter.props) from one directory: $HEAD_PATH when set
/// (even empty), else $HOME. The programs look there first, then in each site directory in turn:
/// <sysconfdir>/tolv and /etc/tolv (one only when they are the same), or the one TOLV_SITE_DIR
/// names.

/// One place a settings file is looked for: its path and how it was found ("$HEAD_PATH",
/// "$HOME", or "site" for a site directory).
struct SettingsPlace {
    std::string path;
    std::string origin;
    bool inSite() const { return origin == "site"; }
};

/// TOLV_SITE_DIR when set and not empty, else `installed` and /etc/tolv (without repeating one).
std::vector<std::string> siteDirectories(const EnvironmentLookup& environment,
                                         const std::string& installed);

/// The places of the settings file `file`: the API's directory (none when neither HEAD_PATH nor
/// HOME is set), then each of `sites`.
std::vector<SettingsPlace> settingsPlaces(const EnvironmentLookup& environment,
                                          const std::vector<std::string>& sites,
                                          const std::string& file);

/// The first place whose file holds `key` with a value that is not empty: its index, with the
/// value in `value`; places.size() when none does.
std::size_t firstPlaceWith(const std::vector<SettingsPlace>& places, const char* key,
                           std::string& value);

/// The places for a message: "a/x.props ($HOME), /etc/tolv/x.props".
std::string placesListed(const std::vector<SettingsPlace>& places);

/// Whether `path` is a regular file this process may read.
bool readableFile(const std::string& path);

/// The value of `key` in the .props file at `path`, when the file can be read and holds it.
std::optional<std::string> propsValue(const std::string& path, const char* key);

/// The servlet's URL and where it came from.
struct ServletLocation {
    /// As found; empty when none was (then `problem` says why).
    std::string url;
    /// "--servlet", "TOLV_SERVLET", or the path of the CircularBufferProducer.props that names it.
    std::string source;
    /// The CircularBufferProducer.props whose other keys (certificates, proxy) go with the URL:
    /// the file that names it, else (the URL from --servlet or TOLV_SERVLET) the first one that
    /// can be read; empty when there is none.
    std::string producerProps;
    /// True when the URL is the one the API finds itself: from the file in its own directory.
    bool apiFindsIt = false;
    /// Empty, or why there is no URL and what to do, naming what was searched.
    std::string problem;
};

/// The servlet's URL: `option` (a --servlet given, when not empty), else TOLV_SERVLET, else the
/// key producerServletLocation of CircularBufferProducer.props in the first of its places (see
/// settingsPlaces) that holds one.
ServletLocation findServletLocation(const std::string& option, const EnvironmentLookup& environment,
                                    const std::vector<std::string>& sites);

}  // namespace tolv

#endif  // TOLV_CLIENT_SETTINGSPLACES_
