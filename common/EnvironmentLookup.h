// -*- C++ -*-
#ifndef TOLV_CLIENT_ENVIRONMENTLOOKUP_
#define TOLV_CLIENT_ENVIRONMENTLOOKUP_

#include <functional>

namespace tolv {

/// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

/// The variable's value, or null when it is unset or empty: the programs treat an empty variable
/// as an unset one.
inline const char* nonEmptyVariable(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace tolv

#endif  // TOLV_CLIENT_ENVIRONMENTLOOKUP_
