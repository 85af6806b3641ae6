#ifndef TOLV_RUN_SITESETTINGS_H_
#define TOLV_RUN_SITESETTINGS_H_

#include "BatchIdentity.h" // EnvironmentLookup
#include "SettingsPlaces.h"

#include <optional>
#include <string>
#include <vector>

/// Where the monitor looks for its settings (the places of SettingsPlaces.h: the producer API's
/// directory, $HEAD_PATH else $HOME, then each site directory in turn):
///
/// - the servlet's URL: --servlet, else TOLV_SERVLET, else the key producerServletLocation of
///   CircularBufferProducer.props in the API's directory, else in each site directory in turn
///   (tolv::findServletLocation, which the tolv command shares);
/// - the reply schema: the key schemaLocation of XMLConverter.props in the API's directory, else
///   in each site directory, else the schema the build installs (or, run from the build tree,
///   the source tree's);
/// - a default heartbeat: the key heartbeat of tolv-run.conf in the first site directory that
///   has one.
///
/// The site directories are <sysconfdir>/tolv and /etc/tolv (one only when they are the same),
/// or the one TOLV_SITE_DIR names (tolv::siteDirectories).
struct SettingsSearch {
    std::string servletOption;
    EnvironmentLookup environment;
    std::vector<std::string> siteDirectories;
    std::string defaultSchema;
};

/// What was found.
struct MonitorSettings {
    std::string servlet;
    std::string schema;
    /// The CircularBufferProducer.props whose other keys (certificates, proxy) go with the URL;
    /// empty when there is none.
    std::string producerProps;
    /// True when the API finds both settings as they are: nothing needs to be written.
    bool apiFindsThem = false;
    std::optional<int> siteHeartbeat;
    /// Empty, or why the run cannot be monitored and what to do, naming what was searched.
    std::string problem;
    /// Lines worth a report that do not stop the monitoring (a bad heartbeat in tolv-run.conf).
    std::vector<std::string> warnings;
};

MonitorSettings findSettings(const SettingsSearch& search);

/// A directory of tolv-run's own (mode 0700, under $TMPDIR or /tmp) holding the two .props files
/// the API reads, made from `settings`; removed with its files when this goes. Never in the
/// command's working directory.
class PrivateHeadPath {
public:
    /// Empty path() when it could not be made; then error() tells why.
    explicit PrivateHeadPath(const MonitorSettings& settings, const EnvironmentLookup& environment);
    ~PrivateHeadPath();
    PrivateHeadPath(const PrivateHeadPath&) = delete;
    PrivateHeadPath& operator=(const PrivateHeadPath&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    /// Its files, then the directory itself.
    std::vector<std::string> files() const;

private:
    bool writeFile(const std::string& name, const std::string& content);

    std::string path_;
    std::string error_;
    std::vector<std::string> written_;
};

/// A value as a line of a .props file writes it: backslashes doubled, a leading blank escaped.
std::string propsEscaped(const std::string& value);

#endif // TOLV_RUN_SITESETTINGS_H_
