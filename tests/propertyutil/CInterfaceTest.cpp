/*
 * Runs the C functions under GoogleTest; zero counted failures means a pass.
 */
#include "CInterface.h"

#include <gtest/gtest.h>

TEST(CInterfaceTest, TheLibraryWorksFromC) {
    EXPECT_EQ(0, propertyutilFromC());
}

TEST(CInterfaceTest, BorrowedResultsAreUTILStringsInC) {
    EXPECT_EQ(0, borrowedResultsFromC());
}
