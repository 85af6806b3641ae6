#ifndef TOLV_RUN_RUNLOGGING_H_
#define TOLV_RUN_RUNLOGGING_H_

#include <optional>
#include <string>

/// Configures the API's logging from ./log4cpp.init, else from the file TOLV_LOG4CPP_INIT names;
/// without either the API's records are dropped. A file that cannot configure it leaves it
/// without appenders: the line to report then.
std::optional<std::string> configureRunLogging();

#endif // TOLV_RUN_RUNLOGGING_H_
