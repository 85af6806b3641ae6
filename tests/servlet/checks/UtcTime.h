// -*- C++ -*-
// Instants written as UTC texts in the tests of the checks.
#ifndef TOLV_TESTS_SERVLET_CHECKS_UTCTIME_H_
#define TOLV_TESTS_SERVLET_CHECKS_UTCTIME_H_

#include "checks/Cron.h"

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

namespace vrk::servlet {

// "2024-03-31T01:00:00Z" as an instant.
inline TimePoint utc(const std::string& text) {
    TimePoint parsed;
    if (!cctz::parse("%Y-%m-%dT%H:%M:%SZ", text, cctz::utc_time_zone(), &parsed))
        ADD_FAILURE() << "not a UTC time: " << text;
    return parsed;
}

} // namespace vrk::servlet

#endif // TOLV_TESTS_SERVLET_CHECKS_UTCTIME_H_
