#ifndef TOLV_TESTS_RUN_TESTENVIRONMENT_H_
#define TOLV_TESTS_RUN_TESTENVIRONMENT_H_

#include "EnvironmentLookup.h"

#include <map>
#include <string>

namespace tolv::test {

using Environment = std::map<std::string, std::string>;

/// Looks up variables in `environment`, which must outlive the lookup.
inline EnvironmentLookup lookupIn(const Environment& environment) {
    return [&environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    };
}

} // namespace tolv::test

#endif // TOLV_TESTS_RUN_TESTENVIRONMENT_H_
