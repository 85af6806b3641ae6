/*
 * Checks the string hash table through its C interface and, where the layout matters, through its
 * capacity, threshold and buckets fields. Most tests fill an owned table with put() and read the
 * key order back with keysOf(), which drains an enumeration into a vector. The expected orders
 * follow from three rules: a new entry goes to the front of its bucket's chain, enumeration runs
 * from the highest bucket down, and growth rebuilds the chains. Changing the hash, the growth step
 * or the walk therefore breaks the order tests even if lookups still work.
 */
#include <propertyutil/Hashtable>

#include "Owned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Usable only for keys the table does not hold yet. The assertion compares pointers, not texts: a
// replaced key would return its old value, which the caller then has to dispose.
void put(Hashtable* table, const std::string& key, const std::string& value) {
    UTILString previous = Hashtable_put(table, key.c_str(), value.c_str());
    ASSERT_EQ(value.c_str(), previous) << "a new key returns the value passed in";
}

std::vector<std::string> keysOf(const Hashtable* table) {
    return drain(Hashtable_keys(table));
}

// Gives keys.size() for a key that is absent, so a missing key compares as later than each one
// found.
size_t positionOf(const std::vector<std::string>& keys, const std::string& key) {
    return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

TEST(HashtableTest, ConstructorsCheckTheirArguments) {
    struct Case {
        const char* name;
        Hashtable* table;
        int32_t capacity;
        int32_t threshold;
    };
    const std::vector<Case> cases = {
        {"default", newHashtable(), 101, 75},
        {"capacity 1", newHashtableWithCapicity(1), 1, 0},
        {"capacity 10", newHashtableWithCapicity(10), 10, 7},
        {"load factor 2", newHashtableComplete(10, 2.0f), 10, 20},
        {"capacity 0", newHashtableWithCapicity(0), 0, 0},
        {"negative capacity", newHashtableComplete(-3, 0.75f), 0, 0},
        {"load factor 0", newHashtableComplete(10, 0.0f), 0, 0},
        {"negative load factor", newHashtableComplete(10, -1.0f), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes ownership before the checks, so the table is released on each way out of the loop
        // body.
        OwnedHashtable table(c.table);
        if (c.capacity == 0) {
            EXPECT_EQ(nullptr, table);
            continue;
        }
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(c.capacity, table->capacity);
        EXPECT_EQ(c.threshold, table->threshold);
        EXPECT_EQ(1, Hashtable_isEmpty(table.get()));
    }
}

// Growth happens when a new key arrives and the size has already reached the threshold. With 101
// buckets that is 75, so the 75th key still fits and the 76th makes the capacity 2 * 101 + 1 = 203
// and the threshold 152, from 152.25.
TEST(HashtableTest, GrowsAtThe76thKey) {
    OwnedHashtable table(newHashtable());
    for (int i = 0; i < 75; ++i) {
        put(table.get(), "key" + std::to_string(i), std::to_string(i));
    }
    EXPECT_EQ(101, table->capacity);
    EXPECT_EQ(75, Hashtable_size(table.get()));

    // The table is at its threshold here, so this put would grow it if replacements were treated
    // like new keys.
    UTILString previous = Hashtable_put(table.get(), "key0", "again");
    EXPECT_STREQ("0", previous);
    // A replacement hands the old text to the caller, who has to release it.
    UTILString_dispose(previous);
    EXPECT_EQ(101, table->capacity) << "a replacement never grows the table";
    EXPECT_EQ(75, Hashtable_size(table.get()));

    put(table.get(), "key75", "75");
    EXPECT_EQ(203, table->capacity);
    EXPECT_EQ(152, table->threshold);
    EXPECT_EQ(76, Hashtable_size(table.get()));
    EXPECT_STREQ("again", Hashtable_get(table.get(), "key0"));
    // Starts at 1 because key0 now holds "again", which is checked above.
    for (int i = 1; i <= 75; ++i) {
        EXPECT_STREQ(std::to_string(i).c_str(),
                     Hashtable_get(table.get(), ("key" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(76u, keysOf(table.get()).size());
}

// With a threshold of 0 the empty table is already full, so "x" first takes it from 1 to 3
// buckets. The threshold is then 2: "y" fits, and "z" meets a size of 2 and grows the table to 2 *
// 3 + 1 = 7.
TEST(HashtableTest, CapacityOneGrowsBeforeItsFirstEntry) {
    OwnedHashtable table(newHashtableWithCapicity(1));
    put(table.get(), "x", "1");
    EXPECT_EQ(3, table->capacity);
    EXPECT_EQ(2, table->threshold);
    EXPECT_STREQ("1", Hashtable_get(table.get(), "x"));
    put(table.get(), "y", "2");
    put(table.get(), "z", "3");
    EXPECT_EQ(7, table->capacity);
    EXPECT_EQ(5, table->threshold);
}

// Pins the hash itself: each bucket number holds for the default capacity of 101, which four keys
// do not change. "abc" and "schemaLocation" collide in bucket 67, and other tests build on that.
TEST(HashtableTest, KeysLieInTheirBuckets) {
    struct Case {
        const char* key;
        int32_t bucket;
    };
    const std::vector<Case> cases = {
        {"abc", 67}, {"schemaLocation", 67}, {"a", 97}, {"producerServletLocation", 33}};
    OwnedHashtable table(newHashtable());
    for (const Case& c : cases) {
        put(table.get(), c.key, "v");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        bool found = false;
        // Walks the whole chain, since a key that shares its bucket need not be the first entry.
        for (HashtableEntry* e = table->buckets[c.bucket]; e != nullptr; e = e->nextEntry) {
            found = found || std::string(e->key) == c.key;
        }
        EXPECT_TRUE(found);
    }
}

// In the mixed case "a" is in bucket 97, "schemaLocation" and "abc" are in 67 and
// "producerServletLocation" is in 33. The walk goes downwards, and "schemaLocation" precedes "abc"
// because it was inserted later.
TEST(HashtableTest, EnumerationOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> inserted;
        std::vector<std::string> enumerated;
    };
    const std::vector<Case> cases = {
        {"same bucket, newest first", {"abc", "schemaLocation"}, {"schemaLocation", "abc"}},
        {"same bucket, other order", {"schemaLocation", "abc"}, {"abc", "schemaLocation"}},
        {"higher bucket first", {"abc", "a"}, {"a", "abc"}},
        {"higher bucket first, other order", {"a", "abc"}, {"a", "abc"}},
        {"mixed",
         {"producerServletLocation", "abc", "a", "schemaLocation"},
         {"a", "schemaLocation", "abc", "producerServletLocation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedHashtable table(newHashtable());
        for (const std::string& key : c.inserted) {
            put(table.get(), key, key + "-value");
        }
        EXPECT_EQ(c.enumerated, keysOf(table.get()));
        std::vector<std::string> values;
        for (const std::string& key : c.enumerated) {
            values.push_back(key + "-value");
        }
        // Values must come in the same order as the keys, so that the two enumerations can be
        // matched by position.
        EXPECT_EQ(values, drain(Hashtable_elements(table.get())));
    }
}

TEST(HashtableTest, GrowthMovesEntriesFromTheLastOldBucketFirst) {
    // "aba" and "paf" share bucket 65 of 101 and bucket 100 of 203: growth reverses their chain.
    // "ke" (bucket 20 of 101) and "ex" (bucket 19) both move to bucket 0 of 203: "ke" goes first
    // and ends behind "ex".
    OwnedHashtable table(newHashtable());
    for (const char* key : {"aba", "paf", "ex", "ke"}) {
        put(table.get(), key, "v");
    }
    std::vector<std::string> before = keysOf(table.get());
    EXPECT_LT(positionOf(before, "paf"), positionOf(before, "aba"));
    EXPECT_LT(positionOf(before, "ke"), positionOf(before, "ex"));
    // Four keys plus 72 fillers make 76, one more than the threshold of 75, so the last filler
    // triggers the growth.
    for (int i = 0; i < 72; ++i) {
        put(table.get(), "filler" + std::to_string(i), "v");
    }
    ASSERT_EQ(203, table->capacity);
    std::vector<std::string> after = keysOf(table.get());
    EXPECT_LT(positionOf(after, "aba"), positionOf(after, "paf"));
    EXPECT_LT(positionOf(after, "ex"), positionOf(after, "ke"));
}

TEST(HashtableTest, PutGetRemoveAndContains) {
    OwnedHashtable table(newHashtable());
    // A null value is refused: the call returns null and the size stays 0.
    EXPECT_EQ(nullptr, Hashtable_put(table.get(), "k", nullptr));
    EXPECT_EQ(0, Hashtable_size(table.get()));

    // "abc" and "schemaLocation" share a bucket.
    put(table.get(), "abc", "1");
    put(table.get(), "schemaLocation", "2");
    put(table.get(), "a", "3");
    EXPECT_EQ(1, Hashtable_containsKey(table.get(), "abc"));
    EXPECT_EQ(0, Hashtable_containsKey(table.get(), "ab"));
    EXPECT_EQ(1, Hashtable_contains(table.get(), "2"));
    EXPECT_EQ(0, Hashtable_contains(table.get(), "4"));
    // A null value gives -1, distinct from 0 for "not found", so a caller must not treat the
    // result as a plain boolean.
    EXPECT_EQ(-1, Hashtable_contains(table.get(), nullptr));
    EXPECT_EQ(nullptr, Hashtable_get(table.get(), "missing"));

    EXPECT_EQ(nullptr, Hashtable_remove(table.get(), "missing"));
    EXPECT_EQ(3, Hashtable_size(table.get()));
    // Removal passes the stored value to the caller, hence the owner.
    OwnedText removed(Hashtable_remove(table.get(), "abc"));
    EXPECT_STREQ("1", removed.get());
    EXPECT_EQ(2, Hashtable_size(table.get()));
    EXPECT_EQ(nullptr, Hashtable_get(table.get(), "abc"));
    EXPECT_STREQ("2", Hashtable_get(table.get(), "schemaLocation"));

    // Clearing drops the entries but keeps the bucket array at its size.
    Hashtable_clear(table.get());
    EXPECT_EQ(1, Hashtable_isEmpty(table.get()));
    EXPECT_EQ(101, table->capacity);
    EXPECT_EQ(75, table->threshold);
    EXPECT_TRUE(keysOf(table.get()).empty());
}

TEST(HashtableTest, RemovesFromTheMiddleOfAChain) {
    OwnedHashtable table(newHashtableWithCapicity(1));
    // 97, 104 and 111 all fall into bucket 6 once the table has grown to 7 buckets.
    for (const char* key : {"a", "h", "o"}) {
        put(table.get(), key, key);
    }
    ASSERT_EQ(7, table->capacity);
    // "h" and "a" sit in buckets 2 and 1 of 3. Growth moves "h" first and puts "a" before it, then
    // "o" is inserted in front, which leaves "a" in the middle of the chain.
    ASSERT_EQ((std::vector<std::string>{"o", "a", "h"}), keysOf(table.get()));
    OwnedText removed(Hashtable_remove(table.get(), "a"));
    EXPECT_STREQ("a", removed.get());
    EXPECT_EQ((std::vector<std::string>{"o", "h"}), keysOf(table.get()));
}

TEST(HashtableTest, ValuesAreCopies) {
    OwnedHashtable table(newHashtable());
    std::string key = "k";
    std::string value = "v";
    put(table.get(), key, value);
    // Changing both buffers after the put shows that key and value were copied; a table that kept
    // the pointers would no longer find "k".
    key[0] = 'x';
    value[0] = 'w';
    EXPECT_STREQ("v", Hashtable_get(table.get(), "k"));
}

TEST(HashtableDeathTest, NextElementPastTheEndEndsTheProcess) {
    OwnedHashtable table(newHashtable());
    put(table.get(), "only", "1");
    OwnedEnumeration keys(Hashtable_keys(table.get()));
    // Uses up the single key, so that the next call is the one past the end.
    EXPECT_STREQ("only", HashtableEnumeration_nextElement(keys.get()));
    EXPECT_EQ(0, HashtableEnumeration_hasMoreElements(keys.get()));
    // The message goes to standard output; send that to standard error where the death test looks.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            HashtableEnumeration_nextElement(keys.get());
        },
        testing::KilledBySignal(SIGABRT), "^NoSuchElementException: HashtableEnumeration\n");
}

} // namespace
