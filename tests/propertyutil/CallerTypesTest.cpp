// Caller code of the documented form, in C++: every borrowed lookup result is held in a
// UTILString or a char*. A const result type would not compile here.
#include <propertyutil/Properties>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CallerTypesTest, BorrowedResultsAreUTILStringsInCxx) {
    Properties* defaults = newProperties();
    Properties* props = newPropertiesWithDefaults(defaults);
    ASSERT_NE(props, nullptr);
    Properties_put(defaults, "inherited", "d");
    Properties_put(props, "own", "o");

    UTILString inherited = Properties_getProperty(props, "inherited");
    char* fallback = Properties_getPropertyWithDefault(props, "absent", "fallback");
    UTILString own = Properties_get(props, "own");
    char* fromTable = Hashtable_get(props->table, "own");
    HashtableEnumeration* keys = Properties_keys(props);
    ASSERT_TRUE(HashtableEnumeration_hasMoreElements(keys));
    UTILString key = HashtableEnumeration_nextElement(keys);

    EXPECT_STREQ(inherited, "d");
    EXPECT_STREQ(fallback, "fallback");
    EXPECT_STREQ(own, "o");
    EXPECT_EQ(fromTable, own) << "the store's own copy, not a new text";
    EXPECT_STREQ(key, "own");

    HashtableEnumeration_dispose(keys);
    Properties_dispose(props);
    Properties_dispose(defaults);
}

}  // namespace
