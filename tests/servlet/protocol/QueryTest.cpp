// The decoding of a request's query string, in-process.
#include "protocol/Service.h"

#include <gtest/gtest.h>

namespace vrk::servlet {
namespace {

// Feeds one query string that holds the awkward cases together and checks the decoded pairs:
// repeated names keep their order, a missing '=' or an empty name still makes an entry, and an
// undecodable escape stays as text.
TEST(ParseQuery, KeepsEveryPairInOrderAndDecodesIt) {
    const Parameters parameters =
        parseQuery("producerId=7&insert=a%20b&insert=a%20b&insert=c+d%2B&flag&=x&&bad=%zz%4");
    const auto inserts = parameters.equal_range("insert");
    std::vector<std::string> values;
    for (auto it = inserts.first; it != inserts.second; ++it)
        values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string>{"a b", "a b", "c d+"}));
    EXPECT_EQ(parameters.find("producerId")->second, "7");
    EXPECT_EQ(parameters.find("flag")->second, "");
    EXPECT_EQ(parameters.find("")->second, "x");
    EXPECT_EQ(parameters.find("bad")->second, "%zz%4");
    // One producerId, three insert, flag, the empty name and bad; the empty piece in && adds
    // nothing.
    EXPECT_EQ(parameters.size(), 7u);
    EXPECT_TRUE(parseQuery("").empty());
}

} // namespace
} // namespace vrk::servlet
