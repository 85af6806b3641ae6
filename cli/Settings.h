#ifndef TOLV_CLI_SETTINGS_H_
#define TOLV_CLI_SETTINGS_H_

#include "ServletApi.h"

#include <optional>
#include <string>

/// Where tolv finds its servlet and credentials.
///
/// The address: `--servlet`, else $TOLV_SERVLET, else `producerServletLocation` of
/// CircularBufferProducer.props in $HEAD_PATH or (HEAD_PATH unset) $HOME, the producers' own
/// settings; only its scheme, host and port are used. The same file's `producerServletCAFile`
/// and `producerServletCAPath` name the certificates to trust, else $CURL_CA_BUNDLE.
///
/// The password of `--user NAME`: $TOLV_PASSWORD, else the `password` of the ~/.netrc entry
/// whose `machine` is the servlet's host and whose `login` is NAME (or a `default` entry), else
/// asked for on the terminal without echo. Without `--user`, a ~/.netrc entry for the host gives
/// both. A password is never taken from the command line.
ServletAddress resolveAddress(const std::optional<std::string>& servletOption,
                              const std::optional<std::string>& userOption);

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
