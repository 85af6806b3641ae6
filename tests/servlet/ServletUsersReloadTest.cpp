// SIGHUP reads the users file again: a good file serves the next requests with its users, a bad
// one is refused with one line naming it, its line and the reason, and the old users stay. A real
// tolv-servlet on 127.0.0.1.
#include "ServletUsers.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;

// How many lines of `text` hold `word`.
std::size_t linesWith(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

class UsersReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"alice", "carol", "dave"})
            lines[name] = usersLine(name, std::string(name) + "-pw", dir);
        dir.write("users", lines["alice"] + "\n");
        servlet = std::make_unique<ServletProcess>(
            std::vector<std::string>{"--db", dir.file("s.db"), "--users", dir.file("users")},
            dir.file("err.txt"));
        ASSERT_TRUE(servlet->started());
    }

    int statusAs(const std::string& user) const {
        return getAs(*servlet, user, user + "-pw", "/api/v1/jobs").status;
    }

    // Writes `text` as the users file, sends SIGHUP and waits (at most 10 s) for the servlet's
    // line about it; that line.
    std::string reloadWith(const std::string& text) {
        dir.write("users", text);
        const std::size_t before = linesWith(dir.read("err.txt"), "SIGHUP: users file");
        kill(servlet->pid(), SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string err = dir.read("err.txt");
            if (linesWith(err, "SIGHUP: users file") > before) {
                const std::size_t start = err.rfind("SIGHUP: users file");
                return err.substr(start, err.find('\n', start) - start);
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no line about the users file within 10 s";
        return "";
    }

    WorkDir dir;
    std::map<std::string, std::string> lines;
    std::unique_ptr<ServletProcess> servlet;
};

TEST_F(UsersReloadTest, SighupServesTheNextRequestsWithTheUsersOfAGoodFileAndKeepsThemForABadOne) {
    const std::string file = dir.file("users");
    struct Step {
        const char* name;
        std::string text;
        std::string line; // the servlet's line, from "SIGHUP: "
        std::map<std::string, int> statusOf;
    };
    const std::vector<Step> steps = {
        {"before any reload", "", "", {{"alice", 200}, {"carol", 401}}},
        {"carol added", lines["alice"] + "\n" + lines["carol"] + "\n",
         "SIGHUP: users file " + file + " reloaded: 2 users", {{"alice", 200}, {"carol", 200}}},
        {"a bad line 3", "# the team\n" + lines["dave"] + "\ncarol:not-a-hash\n",
         "SIGHUP: users file not reloaded: " + file + ":3: ",
         {{"alice", 200}, {"carol", 200}, {"dave", 401}}},
        {"alice removed, dave added", lines["carol"] + "\n" + lines["dave"] + "\n",
         "SIGHUP: users file " + file + " reloaded: 2 users",
         {{"alice", 401}, {"carol", 200}, {"dave", 200}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.text.empty()) {
            const std::string line = reloadWith(step.text);
            EXPECT_EQ(line.rfind(step.line, 0), 0u) << line;
        }
        for (const auto& [user, status] : step.statusOf)
            EXPECT_EQ(statusAs(user), status) << user;
    }
    const std::string err = dir.read("err.txt");
    EXPECT_THAT(err, testing::HasSubstr(file + ":3: the hash of carol is not one of")); // the reason
    EXPECT_EQ(err.find("$y$"), std::string::npos) << "no hash in the log";
    EXPECT_EQ(servlet->stop(SIGTERM), 0);
}

} // namespace
} // namespace tolv::test
