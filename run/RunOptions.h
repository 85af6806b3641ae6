#ifndef TOLV_CLIENT_RUNOPTIONS_H_
#define TOLV_CLIENT_RUNOPTIONS_H_

#include "BatchIdentity.h"

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

/// What tolv-run was asked to do: its options and the command it wraps.
struct RunOptions {
    /// Empty: not given; defaultJobId() supplies one.
    std::string jobId;
    /// Empty: not given; the command's base name is used.
    std::string name;
    int heartbeatSeconds = 60;
    /// False: --heartbeat not given; a site's default may apply (see SiteSettings).
    bool heartbeatGiven = false;
    /// --servlet: the servlet's base URL; empty when not given.
    std::string servlet;
    /// Lines of each output stream published at the end; 0 turns capture off.
    int tailLines = 20;
    std::vector<std::string> command;
};

/// The outcome of reading tolv-run's arguments.
struct ParsedArguments {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::UsageError;
    RunOptions options;
    /// For UsageError: what is wrong, without the program name.
    std::string error;
};

constexpr int kMaxHeartbeatSeconds = 86400;
constexpr int kMaxTailLines = 1000;

/// Reads `tolv-run [--servlet URL] [--job-id ID] [--name NAME] [--heartbeat SECONDS] [--tail LINES]
/// [--] COMMAND [ARGUMENT...]`. Options come before the command and take their value as the next argument or
/// after "=" ("--tail=5"); the first argument that is not an option, or the one after "--", is the
/// command, so the command's own options are never read as tolv-run's.
ParsedArguments parseRunArguments(const std::vector<std::string>& arguments);

/// The job id when --job-id is not given: TOLV_JOB_ID; else the batch system's own id
/// (batchIdentity()); else "<startTime>-<pid>". A variable set to the empty text counts as not set.
std::string defaultJobId(const EnvironmentLookup& environment, std::time_t startTime, pid_t pid);

/// The name when --name is not given: the batch system's job name (batchIdentity()), else the
/// command's base name.
std::string defaultName(const EnvironmentLookup& environment, const std::string& command);

/// The last path component of the command ("backup.sh" for "/opt/bin/backup.sh").
std::string commandBaseName(const std::string& command);

/// True for a servlet URL tolv-run can pass on: "http://" or "https://" and a host, without blanks
/// or control bytes.
bool acceptableServletUrl(const std::string& url);

/// The arguments joined by single blanks, cut to `maxBytes` bytes.
std::string commandLine(const std::vector<std::string>& command, std::size_t maxBytes);

#endif // TOLV_CLIENT_RUNOPTIONS_H_
