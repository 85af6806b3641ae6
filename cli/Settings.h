#ifndef TOLV_CLI_SETTINGS_H_
#define TOLV_CLI_SETTINGS_H_

#include "EnvironmentLookup.h"
#include "ServletApi.h"

#include <optional>
#include <string>
#include <vector>

/// Where tolv finds its servlet and credentials.
///
/// The address: `--servlet`, else $TOLV_SERVLET, else `producerServletLocation` of
/// CircularBufferProducer.props in $HEAD_PATH or (HEAD_PATH unset) $HOME, else in each site
/// directory, as tolv-run finds it (tolv::findServletLocation); only its scheme, host and port
/// are used. The file that goes with the URL (see ServletLocation::producerProps) names the
/// certificates to trust in `producerServletCAFile` and `producerServletCAPath`, else
/// $CURL_CA_BUNDLE does.
///
/// The login: `--user NAME`, else the user in the URL ("https://alice@host"), else the login of
/// the ~/.netrc entry whose `machine` is the servlet's host (or a `default` entry). Its password:
/// $TOLV_PASSWORD, else the URL's (when the URL names that user), else the `password` of the
/// ~/.netrc entry for the host and that login, else asked for on the terminal without echo. An
/// empty variable counts as unset. A password is never taken from the command line: a `--servlet`
/// URL holding one is refused (exitUsage). No message shows a URL's user-info.
ServletAddress resolveAddress(const std::optional<std::string>& servletOption,
                              const std::optional<std::string>& userOption,
                              const tolv::EnvironmentLookup& environment,
                              const std::vector<std::string>& siteDirectories);

/// A servlet URL taken apart: the origin without user-info and the credentials it holds.
struct ServletUrl {
    std::string origin; // "https://h:8443" of "https://alice:pw@h:8443/tolv"
    std::string user;   // percent-decoded; empty when the URL names none
    std::optional<std::string> password; // percent-decoded; none when absent or empty
};

/// Throws CommandError(exitUsage) for a URL without an http or https scheme or without a host.
ServletUrl servletUrl(const std::string& url);

/// `url` with its user-info ("alice:pw@") left out, for messages.
std::string withoutUserInfo(const std::string& url);

struct NetrcEntry {
    std::string login;
    std::string password;
};

/// The entry of netrc text `text` for `host` (and `login`, when not empty).
std::optional<NetrcEntry> netrcEntry(const std::string& text, const std::string& host,
                                     const std::string& login);

/// The host of an origin ("https://[::1]:8443" gives "::1").
std::string hostOf(const std::string& origin);

#endif // TOLV_CLI_SETTINGS_H_
