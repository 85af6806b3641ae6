/*
 * Checks how Properties parses, saves, lists and looks up pairs, with real streams on both sides.
 * Load tests pass bytes through load() or loaded() and compare contents(), a sorted map that does
 * not depend on table order. Save tests capture the exact output with written(), and several feed
 * it back to the loader to check the round trip. The DefaultsChainTest cases share a fixture of
 * three linked stores and separate operations that follow the defaults from those that see one
 * store only.
 */
#include <propertyutil/Properties>

#include "Owned.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::map<std::string, std::string>;

// unique_ptr does not call this for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

// Passes the bytes through a temporary file by length, so input with NUL bytes arrives whole. It
// suits only input that is read to its end, because the last check expects EOF.
void load(Properties* props, const std::string& bytes) {
    OwnedFile in(std::tmpfile());
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), in.get()));
    // Back to the first byte; without this the loader would start at the end of what was just
    // written.
    std::rewind(in.get());
    Properties_load(props, in.get());
    // Reading on after the load also relies on Properties_load leaving the stream open for its
    // owner.
    EXPECT_EQ(EOF, std::getc(in.get())) << "loading reads the stream to its end";
}

// Everything a function writes to a stream, as text.
template <typename Write> std::string written(Write write) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        ADD_FAILURE() << "open_memstream";
        return std::string();
    }
    write(out);
    // The buffer and size of open_memstream are current only after a flush or close, so the stream
    // is closed before they are read. The buffer itself remains the caller's to free.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Collects the store's own pairs only, since neither the keys nor Properties_get reach into the
// defaults.
Pairs contents(const Properties* props) {
    Pairs pairs;
    for (const std::string& key : drain(Properties_keys(props))) {
        pairs[key] = Properties_get(props, key.c_str());
    }
    return pairs;
}

Pairs loaded(const std::string& bytes) {
    OwnedProperties props(newProperties());
    load(props.get(), bytes);
    return contents(props.get());
}

// Inserts in the sorted order of the map, whatever order the braces show. Keys must be new to the
// store: the pointer check fails when an old value comes back.
void putAll(Properties* props, const Pairs& pairs) {
    for (const auto& pair : pairs) {
        UTILString previous = Properties_put(props, pair.first.c_str(), pair.second.c_str());
        ASSERT_EQ(pair.second.c_str(), previous);
    }
}

// Parsing takes the key up to the first blank, "=" or ":", then skips blanks, at most one "=" or
// ":", and blanks again. So "key = = v" gives the value "= v". Blanks at the end of a value are
// kept.
TEST(PropertiesLoadTest, Grammar) {
    struct Case {
        const char* name;
        std::string input;
        Pairs expected;
    };
    const std::string longKey(300, 'k');
    const std::string longValue(1000, 'v');
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"blank lines only", " \t\n\r\n  \n", {}},
        {"equals", "k=v\n", {{"k", "v"}}},
        {"last line without line end", "a=1\nk=v", {{"a", "1"}, {"k", "v"}}},
        {"blanks around", "  key : value  \n", {{"key", "value  "}}},
        {"blank separator", "key value", {{"key", "value"}}},
        {"tab separator", "key\tvalue", {{"key", "value"}}},
        {"value with blanks", "key v w", {{"key", "v w"}}},
        {"colon then equals", "key:=value", {{"key", "=value"}}},
        {"doubled equals", "key==value", {{"key", "=value"}}},
        {"blank then equals", "key = = v", {{"key", "= v"}}},
        {"key only", "key\nother", {{"key", ""}, {"other", ""}}},
        {"key and separator only", "key = \n", {{"key", ""}}},
        {"empty key", "=v\n", {{"", "v"}}},
        {"empty key with colon", ":v\n", {{"", "v"}}},
        {"backslash in key", "k\\ey=v", {{"k\\ey", "v"}}},
        {"hash in key and value", "k#=v#x!\n", {{"k#", "v#x!"}}},
        {"comments", "# one\n! two\n   # three\nk=v\n#k=w", {{"k", "v"}}},
        {"comment does not continue", "#c\\\nk=v\n", {{"k", "v"}}},
        {"form feed is ordinary", "\fk=v", {{"\fk", "v"}}},
        {"CRLF lines", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"CR lines", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"escapes",
         "k=a\\nb\\rc\\td\\\\e\\=f\\:g\\#h\\!i\\ j\\zk",
         {{"k", "a\nb\rc\td\\e=f:g#h!i jzk"}}},
        {"escaped leading blank", "k=\\  x", {{"k", "  x"}}},
        {"unicode", "k=\\u0041BC", {{"k", "ABC"}}},
        {"unicode with more u's", "k=\\uuu41z", {{"k", "Az"}}},
        {"unicode keeps low byte", "k=\\u4e2d", {{"k", "\x2D"}}},
        {"unicode upper-case digits", "k=\\u00E9\\u00e9", {{"k", "\xE9\xE9"}}},
        {"unicode stops after four digits", "k=\\u00411", {{"k", "A1"}}},
        {"unicode then escape", "k=\\u41\\u42\\n", {{"k", "AB\n"}}},
        {"unicode without digits ends the text", "k=a\\uZ", {{"k", "a"}}},
        {"unicode at end of file", "k=a\\u41", {{"k", "aA"}}},
        {"continuation LF", "k=a\\\n   b\nz=1", {{"k", "ab"}, {"z", "1"}}},
        {"continuation CRLF", "k=a\\\r\n \t b\r\nz=1", {{"k", "ab"}, {"z", "1"}}},
        {"continuation CR", "k=a\\\r  b", {{"k", "ab"}}},
        {"continuation onto empty line", "k=a\\\n\nz=1", {{"k", "a"}, {"z", "1"}}},
        {"end of file after backslash", "a=1\nk=v\\", {{"a", "1"}}},
        {"duplicate key", "k=1\nk=2\nk=3\n", {{"k", "3"}}},
        {"NUL ends the text", std::string("k=a\0b\nz=1", 9), {{"k", "a"}, {"z", "1"}}},
        {"long key and value", longKey + "=" + longValue + "\n", {{longKey, longValue}}},
        {"long continued value",
         "k=" + longValue + "\\\n  " + longValue,
         {{"k", longValue + longValue}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh store, so no pair carries over to the next.
        EXPECT_EQ(c.expected, loaded(c.input));
    }
}

TEST(PropertiesLoadTest, AddsToTheStoreAndLastOccurrenceWins) {
    OwnedProperties props(newProperties());
    putAll(props.get(), {{"kept", "1"}, {"replaced", "old"}});
    load(props.get(), "replaced=new\nadded=2\n");
    // Loading merges: "kept" survives although the input does not mention it.
    EXPECT_EQ((Pairs{{"kept", "1"}, {"replaced", "new"}, {"added", "2"}}), contents(props.get()));
}

// Loading reads at most 16 MiB: an entry that ends within them is kept, one that runs past them is
// not, and a stream without end (here /dev/zero, NUL bytes forming an endless key) is left there.
TEST(PropertiesLoadTest, StopsPast16MiB) {
    // 16 << 20 is 16,777,216 bytes. Head and tail take 5 bytes each, so 16,777,206 filler bytes,
    // all inside one comment line, make the input exactly that long.
    const std::size_t limit = 16u << 20;
    const std::string head = "a=1\n#";
    const std::string tail = "\nb=2\n";
    const std::string fits = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(fits.size(), limit);
    EXPECT_EQ((Pairs{{"a", "1"}, {"b", "2"}}), loaded(fits));

    // One more filler byte pushes the line end after "b=2" past the limit. The pair's text still
    // lies within it, but the entry is dropped because its end was not reached.
    const std::string runsPast = head + std::string(limit - head.size() - tail.size() + 1, 'x') + tail;
    // Loads directly instead of through load(), whose check for the end of the stream does not
    // suit input longer than the limit.
    OwnedProperties props(newProperties());
    OwnedFile in(std::tmpfile());
    ASSERT_EQ(runsPast.size(), std::fwrite(runsPast.data(), 1, runsPast.size(), in.get()));
    std::rewind(in.get());
    Properties_load(props.get(), in.get());
    EXPECT_EQ((Pairs{{"a", "1"}}), contents(props.get()));

    OwnedProperties endless(newProperties());
    OwnedFile zeros(std::fopen("/dev/zero", "r"));
    ASSERT_NE(nullptr, zeros);
    Properties_load(endless.get(), zeros.get());
    EXPECT_EQ(0, Properties_size(endless.get()));
}

TEST(PropertiesSaveTest, WritesHeaderDateAndEntriesInTableOrder) {
    OwnedProperties props(newProperties());
    putAll(props.get(), {{"abc", "1"}, {"a", "2"}});
    // "a" precedes "abc" because its bucket is higher, 97 against 67, not because of the alphabet.
    const std::string entries = "a=2\nabc=1\n";
    EXPECT_EQ("#Current date ...\n" + entries,
              written([&](FILE* out) { Properties_save(props.get(), out, nullptr); }));
    // A header adds a line of its own before the date line; a null header adds none.
    EXPECT_EQ("#my header\n#Current date ...\n" + entries,
              written([&](FILE* out) { Properties_save(props.get(), out, "my header"); }));
}

TEST(PropertiesSaveTest, AHeaderWithLineEndsStaysAComment) {
    OwnedProperties props(newProperties());
    std::string saved =
        written([&](FILE* out) { Properties_save(props.get(), out, "one\nb=c\r\nd=e\rf=g"); });
    // Each line end inside the header, with CR LF counted as one, is followed by a new "#".
    // Otherwise "b=c" would be read back as an entry.
    EXPECT_EQ("#one\n#b=c\r\n#d=e\r#f=g\n#Current date ...\n", saved);
    EXPECT_TRUE(loaded(saved).empty());
}

TEST(PropertiesSaveTest, EscapesValues) {
    struct Case {
        const char* name;
        std::string value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"plain", "a=b:c#d!e f  ", "k=a=b:c#d!e f  \n"},
        {"backslash", "a\\b", "k=a\\\\b\n"},
        {"tab, LF, CR", "\t\n\r", "k=\\t\\n\\r\n"},
        {"leading spaces", "  x y", "k=\\ \\ x y\n"},
        {"control byte", "\x01\x1F", "k=\\u0001\\u001F\n"},
        {"DEL and high bytes", "\x7F\x80\xE9\xFF", "k=\\u007F\\u0080\\u00E9\\u00FF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedProperties props(newProperties());
        putAll(props.get(), {{"k", c.value}});
        EXPECT_EQ("#Current date ...\n" + c.line,
                  written([&](FILE* out) { Properties_save(props.get(), out, nullptr); }));
    }
}

TEST(PropertiesSaveTest, SaveThenLoadGivesTheSameValues) {
    std::string everyByte;
    // Starts at 1 because values are NUL-terminated and cannot hold a zero byte.
    for (int byte = 1; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
    }
    const Pairs pairs = {
        {"leading", "   three blanks"},
        {"tabbed", "\t\tx\t"},
        {"empty", ""},
        {"lines", "one\ntwo\r\nthree\\"},
        {"separators", "=:#! = :"},
        {"every", everyByte},
        {"utf8", "gr\xC3\xBC\xC3\x9F"},
        {"#", "a key that starts a comment is lost"},
    };
    OwnedProperties props(newProperties());
    putAll(props.get(), pairs);
    std::string saved = written([&](FILE* out) { Properties_save(props.get(), out, "header"); });
    Pairs expected = pairs;
    // The key "#" is written unescaped, so its line starts with "#" and the loader skips it as a
    // comment.
    expected.erase("#");
    EXPECT_EQ(expected, loaded(saved));
}

TEST(PropertiesSaveTest, KeysAreSavedUnchanged) {
    OwnedProperties props(newProperties());
    putAll(props.get(), {{"a b", "v"}});
    std::string saved = written([&](FILE* out) { Properties_save(props.get(), out, nullptr); });
    EXPECT_EQ("#Current date ...\na b=v\n", saved);
    // The key ends at the blank, and the "=" further on is already part of the value.
    EXPECT_EQ((Pairs{{"a", "b=v"}}), loaded(saved)) << "a blank in a key splits it";
}

// Three stores linked by their defaults, child to parent to grand. "shared" exists at each level,
// and "empty" is blank in the child but not in the parent, so a lookup shows which store answered.
class DefaultsChainTest : public testing::Test {
protected:
    // Fills the defaults after the stores that use them were created, so the tests depend on the
    // link being live and not a copy taken at construction.
    void SetUp() override {
        putAll(grand.get(), {{"deep", "from grand"}, {"shared", "grand"}, {"abc", "g"}});
        putAll(parent.get(), {{"shared", "parent"}, {"empty", "not empty in parent"}});
        putAll(child.get(), {{"shared", "child"}, {"empty", ""}, {"a", "c"}});
    }

    // The declaration order matters: each store needs the one above it when it is built, and
    // destruction runs in reverse, so a store goes before its defaults.
    OwnedProperties grand{newProperties()};
    OwnedProperties parent{newPropertiesWithDefaults(grand.get())};
    OwnedProperties child{newPropertiesWithDefaults(parent.get())};
};

TEST_F(DefaultsChainTest, LookupWalksTheChain) {
    EXPECT_STREQ("from grand", Properties_getProperty(child.get(), "deep"));
    EXPECT_STREQ("child", Properties_getProperty(child.get(), "shared"));
    EXPECT_STREQ("parent", Properties_getProperty(parent.get(), "shared"));
    // An empty value counts as found and hides the parent's; only a missing key moves the search
    // up the chain.
    EXPECT_STREQ("", Properties_getProperty(child.get(), "empty"));
    EXPECT_EQ(nullptr, Properties_getProperty(child.get(), "missing"));

    const char* fallback = "fallback";
    // Compares pointers: the fallback itself is returned, not a copy, so it has to live as long as
    // the result is used.
    EXPECT_EQ(fallback, Properties_getPropertyWithDefault(child.get(), "missing", fallback));
    EXPECT_STREQ("", Properties_getPropertyWithDefault(child.get(), "empty", fallback));
    EXPECT_STREQ("from grand", Properties_getPropertyWithDefault(child.get(), "deep", fallback));
}

// "deep" is visible through Properties_getProperty, yet the calls here work on the child's three
// pairs alone.
TEST_F(DefaultsChainTest, OwnOperationsIgnoreTheDefaults) {
    EXPECT_EQ(3, Properties_size(child.get()));
    EXPECT_EQ(nullptr, Properties_get(child.get(), "deep"));
    EXPECT_EQ(0, Properties_containsKey(child.get(), "deep"));
    EXPECT_EQ(1, Properties_containsKey(child.get(), "a"));
    EXPECT_EQ(0, Properties_contains(child.get(), "from grand"));
    EXPECT_EQ(1, Properties_contains(child.get(), "child"));
    EXPECT_EQ(-1, Properties_contains(child.get(), nullptr));
    std::string saved = written([&](FILE* out) { Properties_save(child.get(), out, nullptr); });
    EXPECT_EQ((Pairs{{"shared", "child"}, {"empty", ""}, {"a", "c"}}), loaded(saved));
}

TEST_F(DefaultsChainTest, EnumerateCollectsVisiblePairsNearestWinning) {
    OwnedHashtable target(newHashtable());
    // Puts a conflicting value into the target first, to show that the collected pairs replace
    // what is already there.
    UTILString previous = Hashtable_put(target.get(), "shared", "target");
    ASSERT_NE(nullptr, previous);
    _Properties_enumerate(child.get(), target.get());
    Pairs visible;
    for (const std::string& key : drain(Hashtable_keys(target.get()))) {
        visible[key] = Hashtable_get(target.get(), key.c_str());
    }
    EXPECT_EQ(
        (Pairs{
            {"deep", "from grand"}, {"shared", "child"}, {"abc", "g"}, {"empty", ""}, {"a", "c"}}),
        visible);
}

TEST_F(DefaultsChainTest, ListShowsVisiblePairsInTableOrder) {
    // Clearing removes the pairs but keeps the links, so values put into grand below still show
    // through child.
    Properties_clear(grand.get());
    Properties_clear(child.get());
    EXPECT_EQ(1, Properties_isEmpty(child.get()));
    // Values of up to 40 characters are listed whole; the one of 41 is cut to its first 37 plus
    // "...", which is 40 again.
    const std::string forty(40, 'x');
    const std::string fortyOne = forty + "y";
    putAll(grand.get(), {{"abc", fortyOne}});
    putAll(child.get(), {{"a", forty}});
    // Removes the pair from the parent, where it would otherwise be listed now that the child no
    // longer hides it.
    OwnedText removed(Properties_remove(parent.get(), "empty"));
    EXPECT_STREQ("not empty in parent", removed.get());
    EXPECT_EQ("-- listing properties --\n"
              "a=" +
                  forty +
                  "\n"
                  "shared=parent\n"
                  "abc=" +
                  std::string(37, 'x') + "...\n",
              written([&](FILE* out) { Properties_list(child.get(), out); }));
}

TEST(PropertiesTest, EnumeratesOwnKeysAndValues) {
    OwnedProperties props(newProperties());
    putAll(props.get(), {{"abc", "1"}, {"schemaLocation", "2"}, {"a", "3"}});
    // putAll inserts "abc" before "schemaLocation"; both share a bucket, so the later one is
    // enumerated first.
    EXPECT_EQ((std::vector<std::string>{"a", "schemaLocation", "abc"}),
              drain(Properties_keys(props.get())));
    EXPECT_EQ((std::vector<std::string>{"3", "2", "1"}), drain(Properties_elements(props.get())));
}

} // namespace
