// The form of a database's location: the backend it names, and how messages show it.
#include "Backends.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

TEST(ShownLocation, HidesThePasswordsOfConnectionStrings) {
    const struct {
        const char* location;
        const char* shown;
    } cases[] = {
        {"/var/lib/tolv/tolv.db", "/var/lib/tolv/tolv.db"},
        {":memory:", ":memory:"},
        {"host=/tmp dbname=tolv password=s3cret user=tolv", "host=/tmp dbname=tolv password=*** user=tolv"},
        {"password='with blank' dbname=tolv", "password=*** dbname=tolv"},
        {"postgresql://tolv:s3cret@db.example/tolv", "postgresql://tolv:***@db.example/tolv"},
        {"postgres://tolv@db.example:5432/tolv?password=s3cret&sslmode=require",
         "postgres://tolv@db.example:5432/tolv?password=***&sslmode=require"},
        {"postgresql://db.example/tolv", "postgresql://db.example/tolv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownLocation(c.location), c.shown) << c.location;
}

} // namespace
} // namespace vrk::servlet
