/*
 * Picks one configuration file and hands it to the API's logging, turning a configuration failure
 * into a line of text for the caller. An empty result means either success or no file to use.
 */
#include "RunLogging.h"

#include "ReportText.h"

#include <info/LogSetup>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>

#include <cstdlib>
#include <unistd.h>

std::optional<std::string> configureRunLogging() {
    std::string file;
    const char* named = std::getenv("TOLV_LOG4CPP_INIT");
    // Existence alone decides: a local file that cannot be used is reported, and the environment's
    // file is not tried instead.
    if (::access("./log4cpp.init", F_OK) == 0) {
        file = "./log4cpp.init";
    } else if (named != nullptr && *named != '\0') {
        file = named;
    }
    if (file.empty()) {
        return std::nullopt;
    }
    try {
        vrk::info::configureLogging(file);
    } catch (const log4cpp::ConfigureFailure& e) {
        log4cpp::Category::getRoot().removeAllAppenders();
        return "cannot configure logging from " + file + ": " + reportChain(e.what()) +
               "; the API's records are dropped";
    }
    return std::nullopt;
}
