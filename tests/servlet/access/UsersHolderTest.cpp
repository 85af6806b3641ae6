// The users a servlet serves now: the reload of a users file, good or bad, and what a request
// that holds the old set keeps.
#include "access/Authentication.h"
#include "access/UsersHolder.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vrk::servlet {
namespace {

// A bcrypt hash of cost 4: cheap enough for a test, strong enough for a users file.
std::string cheapHash(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

// A users file of its own, removed afterwards.
class UsersFile {
public:
    UsersFile() : path_("/tmp/tolv-users-holder-" + std::to_string(getpid()) + ".txt") {}
    ~UsersFile() { std::remove(path_.c_str()); }
    UsersFile(const UsersFile&) = delete;
    UsersFile& operator=(const UsersFile&) = delete;

    void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& hashOf(const std::string& name) {
    static const std::string alice = cheapHash("alice-pw"), carol = cheapHash("carol-pw");
    return name == "alice" ? alice : carol;
}

TEST(UsersHolder, AGoodFileReplacesTheUsersAndABadOneLeavesThem) {
    UsersFile file;
    file.write("alice:" + hashOf("alice") + "\n");
    UsersHolder holder(Users::fromFile(file.path()));
    struct Step {
        const char* name;
        std::string text;
        std::string line;              // what the reload's line starts with
        std::vector<std::string> users; // who is a user afterwards
        std::vector<std::string> gone;  // who is not
    };
    const std::vector<Step> steps = {
        {"a user added", "alice:" + hashOf("alice") + "\ncarol:" + hashOf("carol") + ":admin\n",
         "users file " + file.path() + " reloaded: 2 users", {"alice", "carol"}, {}},
        {"a bad line 3", "# the team\nalice:" + hashOf("alice") + "\ncarol:not-a-hash\n",
         "users file not reloaded: " + file.path() + ":3: ", {"alice", "carol"}, {}},
        {"an unknown flag", "alice:" + hashOf("alice") + ":root\n",
         "users file not reloaded: " + file.path() + ":1: unknown flag", {"alice", "carol"}, {}},
        {"a user removed", "carol:" + hashOf("carol") + "\n",
         "users file " + file.path() + " reloaded: 1 user", {"carol"}, {"alice"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        file.write(step.text);
        const std::string line = holder.reload(file.path());
        EXPECT_EQ(line.rfind(step.line, 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        for (const auto& name : step.users)
            EXPECT_NE(holder.current()->find(name), nullptr) << name;
        for (const auto& name : step.gone)
            EXPECT_EQ(holder.current()->find(name), nullptr) << name;
    }
    EXPECT_FALSE(holder.current()->find("carol")->admin); // as the last good file has it
}

TEST(UsersHolder, AMissingFileIsNamedAndTheOldUsersStay) {
    UsersFile file;
    file.write("alice:" + hashOf("alice") + "\n");
    UsersHolder holder(Users::fromFile(file.path()));
    const std::string missing = file.path() + ".gone";
    EXPECT_EQ(holder.reload(missing), "users file not reloaded: " + missing +
                                          ": not a readable regular file; the 1 user of before stay");
    EXPECT_NE(holder.current()->find("alice"), nullptr);
}

TEST(UsersHolder, ARequestKeepsTheSetItTookWhileTheNextOneGetsTheNewSet) {
    UsersFile file;
    file.write("alice:" + hashOf("alice") + "\n");
    UsersHolder holder(Users::fromFile(file.path()));
    const std::shared_ptr<const Users> inFlight = holder.current();
    const User* alice = inFlight->find("alice");
    file.write("carol:" + hashOf("carol") + "\n");
    holder.reload(file.path());
    // The old set, and the user it found, are whole for as long as the request holds them.
    EXPECT_EQ(inFlight->find("alice"), alice);
    EXPECT_EQ(alice->name, "alice");
    EXPECT_TRUE(inFlight->verify("alice", "alice-pw"));
    EXPECT_EQ(holder.current()->find("alice"), nullptr);
    EXPECT_TRUE(holder.current()->verify("carol", "carol-pw"));
}

TEST(UsersHolder, TheNewSetKeepsTheHashBoundAndTheFailedLogins) {
    UsersFile file;
    file.write("alice:" + hashOf("alice") + "\n");
    UsersHolder holder(Users::fromFile(file.path()));
    HttpRequest request;
    request.remoteAddress = "10.0.0.9";
    request.headers.emplace_back("Authorization", "Basic YWxpY2U6d3Jvbmc="); // alice:wrong
    const std::size_t bound = holder.current()->limits().failures;
    std::string user;
    for (std::size_t i = 0; i < bound; ++i)
        EXPECT_EQ(authenticate(holder, request, user)->status, 401);
    EXPECT_EQ(authenticate(holder, request, user)->status, 429);
    HashSlots* slots = &holder.current()->hashSlots();
    holder.reload(file.path());
    EXPECT_EQ(&holder.current()->hashSlots(), slots);
    EXPECT_EQ(authenticate(holder, request, user)->status, 429); // not forgotten by the reload
}

} // namespace
} // namespace vrk::servlet
