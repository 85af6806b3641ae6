// -*- C++ -*-
#ifndef TOLV_CLIENT_HOSTNAME_
#define TOLV_CLIENT_HOSTNAME_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolv {

/// The longest host name the clients keep, in bytes.
constexpr std::size_t kHostNameMaxLength = 63;

/// The files read, in this order, when no host-name file is named: the first one that can be
/// read and holds a word gives the host name.
const std::vector<std::string>& defaultHostNameFiles();

/// The first white-space-delimited word of the file at `path` (leading white space skipped; the
/// word ends at white space, a NUL byte or the end of what is read), cut to `maxLength` bytes.
/// At most the first 4 KiB of the file are read. Empty when the file holds no word.
/// Nothing when the file cannot be opened or is not a regular file (a directory, a FIFO, a
/// device such as /dev/zero): the file is opened without blocking and checked before any read.
std::optional<std::string> hostNameFromFile(const std::string& path,
                                            std::size_t maxLength = kHostNameMaxLength);

/// The host name when no file is named: the first of `files` that hostNameFromFile() reads with
/// a non-empty word, else the system's own name (gethostname), cut to `maxLength` bytes.
/// Nothing when none of these gives a name.
std::optional<std::string> defaultHostName(const std::vector<std::string>& files = defaultHostNameFiles(),
                                           std::size_t maxLength = kHostNameMaxLength);

}  // namespace tolv

#endif  // TOLV_CLIENT_HOSTNAME_
