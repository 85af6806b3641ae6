// The API's log set-up: a log file it creates is its owner's only, whatever
// the umask, and the umask is as it was afterwards.
#include <info/LogSetup>

#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class LogSetup : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolv-log-setup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        log4cpp::Category::getRoot().removeAllAppenders();
        for (const char* name : {"/log4cpp.init", "/tolv.log", "/kept.log"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    void writeInit(const std::string& logFile) {
        std::ofstream(dir + "/log4cpp.init")
            << "priority root INFO\nappender root pattern file " << dir << "/" << logFile
            << " %m%n\n";
    }
    static mode_t modeOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    std::string dir;
};

TEST_F(LogSetup, AFreshLogFileIsCreated0600AndTheUmaskIsRestored) {
    for (const mode_t umaskBefore : {mode_t(0), mode_t(022), mode_t(002)}) {
        SCOPED_TRACE(umaskBefore);
        unlink((dir + "/tolv.log").c_str());
        writeInit("tolv.log");
        const mode_t saved = umask(umaskBefore);
        vrk::info::configureLogging(dir + "/log4cpp.init");
        EXPECT_EQ(umask(saved), umaskBefore);
        log4cpp::Category::getRoot().info("a record with a reply in it");
        EXPECT_EQ(modeOf(dir + "/tolv.log"), mode_t(0600));
        log4cpp::Category::getRoot().removeAllAppenders();
    }
}

TEST_F(LogSetup, AFileThatExistsKeepsItsModeAndAFailureLeavesTheUmask) {
    std::ofstream(dir + "/kept.log") << "before\n";
    chmod((dir + "/kept.log").c_str(), 0640);
    writeInit("kept.log");
    vrk::info::configureLogging(dir + "/log4cpp.init");
    EXPECT_EQ(modeOf(dir + "/kept.log"), mode_t(0640));

    const mode_t saved = umask(022);
    EXPECT_THROW(vrk::info::configureLogging(dir + "/missing.init"), log4cpp::ConfigureFailure);
    EXPECT_EQ(umask(saved), mode_t(022));
}

} // namespace
