// What the store front gives both backends: id draws, the producers' quota, a read's bounds.
#include "store/StoreBackend.h"

#include <gtest/gtest.h>

#include <set>

namespace vrk::servlet {
namespace {

// An empty result means that run met no ServletError. Callers search the text for a phrase, so a
// missing refusal fails as well as a wrong one.
std::string refusalOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const ServletError& e) {
        return e.what();
    }
    return "";
}

TEST(IssueProducerId, DrawsAgainWhileAnIdWasIssuedAndGivesUpAfterABoundedNumber) {
    std::set<long long> offered;
    const long long id = issueProducerId([&offered](long long drawn) {
        // The callback's answer says whether the id may be taken. offered is a set, so an id drawn
        // twice counts once; the third distinct one is accepted.
        offered.insert(drawn);
        return offered.size() == 3;
    });
    EXPECT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered.count(id), 1u);

    // When no draw is accepted, the search has to end in an error after 64 tries instead of
    // looping. Ids stay within the positive 32-bit range.
    int draws = 0;
    const std::string refusal = refusalOf([&draws] {
        issueProducerId([&draws](long long drawn) {
            EXPECT_GE(drawn, 1);
            EXPECT_LE(drawn, 2147483647);
            ++draws;
            return false;
        });
    });
    EXPECT_NE(refusal.find("no more producer ids"), std::string::npos) << refusal;
    EXPECT_EQ(draws, 64);
}

TEST(CheckProducerQuota, RefusesTheProducerPastEitherBound) {
    ProducerRegistration registration;
    registration.owner = "ada";
    registration.maxProducers = 10;
    registration.maxProducersPerOwner = 0; // no bound per owner
    // The braces hold the active producers, the owner's share of them and their bytes, before the
    // new one is added. With 9 of 10 it becomes the tenth and passes; with 10 it is refused.
    EXPECT_NO_THROW(checkProducerQuota(registration, {9, 9, 0}));
    EXPECT_NE(refusalOf([&] { checkProducerQuota(registration, {10, 0, 0}); }).find("at most 10"),
              std::string::npos);

    registration.maxProducersPerOwner = 2;
    EXPECT_NO_THROW(checkProducerQuota(registration, {5, 1, 0}));
    EXPECT_NE(refusalOf([&] { checkProducerQuota(registration, {5, 2, 0}); }).find("user ada has 2"),
              std::string::npos);
}

TEST(CheckProducerQuota, RefusesTheProducerWhosePredicateAndTableNamePassTheByteBound) {
    ProducerRegistration registration;
    registration.maxProducers = 10;
    registration.table.name = "t";          // 1 byte
    registration.predicate = "WHERE a='1'"; // 11 bytes
    registration.maxProducerBytes = 100;
    // 88 bytes plus the 12 new ones make 100, the bound itself; with 89 it would be 101.
    EXPECT_NO_THROW(checkProducerQuota(registration, {1, 0, 88}));
    EXPECT_NE(refusalOf([&] { checkProducerQuota(registration, {1, 0, 89}); })
                  .find("would hold more than 100 bytes"),
              std::string::npos);
    registration.maxProducerBytes = 0; // no such bound
    EXPECT_NO_THROW(checkProducerQuota(registration, {1, 0, 1000000}));
}

TEST(BoundedResult, HoldsRowsUpToTheLimitsAndRefusesTheFirstPastThem) {
    QueryLimits limits;
    limits.maxRows = 2;
    limits.maxReplyBytes = 6;

    BoundedResult rows(limits);
    rows.addColumn("a");
    // abc and def fill the 6 bytes, so neither the null nor the column's name counts. The third
    // row is empty, so only the row bound can refuse it, and take() still returns the two before
    // it.
    rows.addRow({std::string("abc"), std::nullopt});
    rows.addRow({std::string("def")});
    EXPECT_NE(refusalOf([&] { rows.addRow({}); }).find("more than 2 rows"), std::string::npos);
    const ResultTable table = rows.take();
    EXPECT_EQ(table.columns, std::vector<std::string>{"a"});
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_FALSE(table.rows[0][1].has_value());

    BoundedResult bytes(limits);
    bytes.addRow({std::string("abcdef")});
    EXPECT_NE(refusalOf([&] { bytes.addRow({std::string("g")}); }).find("more than 6 bytes"),
              std::string::npos);
}

} // namespace
} // namespace vrk::servlet
