/*
 * Checks how a getter finds and loads a component's .props file: HEAD_PATH decides when it is set,
 * otherwise HOME, and with neither there is no store. The fixture makes a temporary root for each
 * test, and its helpers create directories and files below it and note them for removal. Tests set
 * the variables first and construct the getter afterwards, because the constructor does both the
 * search and the load. A failed load is read from the exception's text, which names the path that
 * was tried.
 */
#include <info/PropertyGetter>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using vrk::info::PropertyGetter;
using vrk::info::TolvException;

// Checked at compile time, so a getter that became copyable would stop the build before a test
// could run.
static_assert(!std::is_copy_constructible<PropertyGetter>::value, "a getter owns its store");
static_assert(!std::is_copy_assignable<PropertyGetter>::value, "a getter owns its store");

// Sets or unsets an environment variable for one test and puts the old state back afterwards.
class EnvironmentVariable {
public:
    // Copies the value at once, since a later setenv may overwrite the text getenv points to. An
    // unset variable leaves saved without a value, which differs from holding an empty string.
    explicit EnvironmentVariable(const char* name) : name(name) {
        const char* value = std::getenv(name);
        if (value != nullptr) {
            saved = value;
        }
    }
    ~EnvironmentVariable() { set(saved); }

    // No value unsets the variable, while an empty string sets it to empty text; the lookup treats
    // the two differently.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    // Held as a pointer, so the name must outlive this object; the fixture passes string literals.
    const char* name;
    std::optional<std::string> saved;
};

class PropertyGetterTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into this buffer, so it must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tolv-propertygetter-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root = pattern;
    }

    void TearDown() override {
        // Newest first, so that a file goes before the directory holding it: std::remove fails on
        // a directory that still has entries.
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            std::remove(it->c_str());
        }
        ::rmdir(root.c_str());
    }

    std::string makeDirectory(const std::string& name) {
        std::string path = root + "/" + name;
        EXPECT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
        created.push_back(path);
        return path;
    }

    void writeFile(const std::string& path, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a getter opens the file.
        std::ofstream(path) << text;
        created.push_back(path);
    }

    // The message of the exception the getter throws, checking the line it prints first.
    std::string failureFor(const std::string& component) {
        // Capturing starts before the getter is built, because the constructor itself prints the
        // line.
        testing::internal::CaptureStdout();
        std::string message;
        try {
            PropertyGetter getter(component);
            ADD_FAILURE() << "no exception";
        } catch (const TolvException& e) {
            message = e.what();
        }
        std::string printed = testing::internal::GetCapturedStdout();
        const std::string prefix = "Can't load properties from file ";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(0u, message.rfind(prefix, 0)) << message;
        std::string path = message.substr(prefix.size());
        EXPECT_EQ("Can't load properties " + path + "\n", printed);
        return path;
    }

    std::string root;
    std::vector<std::string> created;
    // Members are built before SetUp and destroyed after TearDown, so they save and restore the
    // state from outside the test.
    EnvironmentVariable headPath{"HEAD_PATH"};
    EnvironmentVariable home{"HOME"};
};

TEST_F(PropertyGetterTest, LookupPaths) {
    struct Case {
        const char* name;
        std::optional<std::string> headPath;
        std::optional<std::string> home;
        std::string component;
        std::string path;
    };
    const std::string a = root + "/a";
    const std::string b = root + "/b";
    // With the 31 characters of root this gives a file path of 31 + 1 + 150 + 19 = 201 characters.
    const std::string longDirectory = root + "/" + std::string(150, 'd');
    // None of these directories is created, so each load fails and the message shows where the
    // getter looked. An empty HEAD_PATH still counts as set: the path starts at the file system
    // root and HOME is not used.
    const std::vector<Case> cases = {
        {"HEAD_PATH first", a, b, "XMLConverter", a + "/XMLConverter.props"},
        {"HOME without HEAD_PATH", std::nullopt, b, "CircularBufferProducer",
         b + "/CircularBufferProducer.props"},
        {"trailing slash kept", std::nullopt, b + "/", "CircularBufferProducer",
         b + "//CircularBufferProducer.props"},
        {"empty HEAD_PATH", std::string(), b, "NoSuchComponentHere", "/NoSuchComponentHere.props"},
        {"long path", longDirectory, std::nullopt, "XMLConverter",
         longDirectory + "/XMLConverter.props"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headPath.set(c.headPath);
        home.set(c.home);
        EXPECT_EQ(c.path, failureFor(c.component));
    }
}

TEST_F(PropertyGetterTest, LoadsFromHeadPathAndNeverFallsBackToHome) {
    std::string first = makeDirectory("first");
    std::string second = makeDirectory("second");
    writeFile(second + "/XMLConverter.props", "schemaLocation=from home\n");
    headPath.set(first);
    home.set(second);
    // The file exists under HOME, yet the failure names the HEAD_PATH directory: a missing file
    // there does not lead to a second try.
    EXPECT_EQ(first + "/XMLConverter.props", failureFor("XMLConverter"));

    writeFile(first + "/XMLConverter.props", "# the schema\nschemaLocation = reply.xsd\n");
    PropertyGetter getter("XMLConverter");
    ASSERT_NE(nullptr, getter.getProperties());
    // The comment line is skipped and the blanks around the equals sign are not part of the key or
    // value.
    EXPECT_STREQ("reply.xsd", Properties_getProperty(getter.getProperties(), "schemaLocation"));
}

TEST_F(PropertyGetterTest, LoadsFromHome) {
    std::string dir = makeDirectory("home");
    writeFile(dir + "/CircularBufferProducer.props",
              "producerServletLocation=http://127.0.0.1:1/servlet");
    headPath.set(std::nullopt);
    // The slash gives a double slash in the path, which the file system reads as one.
    home.set(dir + "/");
    PropertyGetter getter("CircularBufferProducer");
    EXPECT_STREQ("http://127.0.0.1:1/servlet",
                 Properties_getProperty(getter.getProperties(), "producerServletLocation"));
}

TEST_F(PropertyGetterTest, LoadsPathsOf99CharactersAndLonger) {
    const std::string fileName = "/XMLConverter.props";
    for (size_t length : {size_t(99), size_t(100), size_t(300)}) {
        SCOPED_TRACE(length);
        // For length 99 this is 99 - 31 - 1 - 19 = 48, and for 300 it is 249, which still fits the
        // 255 bytes Linux file systems commonly allow for one name.
        size_t padding = length - root.size() - 1 - fileName.size();
        std::string dir = makeDirectory(std::string(padding, 'p'));
        writeFile(dir + fileName, "schemaLocation=" + std::to_string(length));
        ASSERT_EQ(length, (dir + fileName).size());
        headPath.set(dir);
        PropertyGetter getter("XMLConverter");
        EXPECT_STREQ(std::to_string(length).c_str(),
                     Properties_getProperty(getter.getProperties(), "schemaLocation"));
    }
}

TEST_F(PropertyGetterTest, AnEmptyFileGivesAnEmptyStore) {
    std::string dir = makeDirectory("empty");
    writeFile(dir + "/XMLConverter.props", "");
    headPath.set(dir);
    PropertyGetter getter("XMLConverter");
    // An empty file still gives a store, unlike the case with neither variable set, where the
    // pointer is null.
    ASSERT_NE(nullptr, getter.getProperties());
    EXPECT_EQ(1, Properties_isEmpty(getter.getProperties()));
}

TEST_F(PropertyGetterTest, NoDirectoryGivesNoStoreAndNoMessage) {
    headPath.set(std::nullopt);
    home.set(std::nullopt);
    testing::internal::CaptureStdout();
    PropertyGetter getter("XMLConverter");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, getter.getProperties());
}

} // namespace
