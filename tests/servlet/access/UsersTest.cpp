// The users file, password checks, HTTP Basic credentials and the
// authentication step, in-process.
#include "access/Authentication.h"
#include "access/Users.h"

#include <gtest/gtest.h>

#include <crypt.h>

namespace vrk::servlet {
namespace {

std::string base64(const std::string& text) {
    static const char* const digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        unsigned long group = 0;
        const std::size_t count = std::min<std::size_t>(3, text.size() - at);
        for (std::size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < count ? static_cast<unsigned char>(text[at + i]) : 0);
        for (std::size_t i = 0; i < 4; ++i)
            out += i <= count ? digits[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
    return out;
}

// A hash of another strong method than the default, made with libxcrypt.
std::string sha512Hash(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

// One hash for the whole suite: each costs a slow hash.
const std::string& aliceHash() {
    static const std::string hash = hashPassword("s3cret:with colon");
    return hash;
}

TEST(UsersFile, ReadsUsersWithTheirFlagsAndSkipsCommentsAndBlankLines) {
    const Users users("# the team\n\nalice:" + aliceHash() + ":declare\r\nbob@site:" +
                          sha512Hash("pw") + "\n",
                      "users.txt");
    EXPECT_EQ(users.size(), 2u);
    ASSERT_NE(users.find("alice"), nullptr);
    EXPECT_TRUE(users.find("alice")->mayDeclare);
    ASSERT_NE(users.find("bob@site"), nullptr);
    EXPECT_FALSE(users.find("bob@site")->mayDeclare);
    EXPECT_EQ(users.find("carol"), nullptr);
    EXPECT_EQ(aliceHash().rfind("$y$", 0), 0u);
}

TEST(UsersFile, AnyOtherLineIsAnErrorNamingTheFileAndTheLine) {
    const std::string good = "alice:" + aliceHash() + "\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice", "expected name:hash or name:hash:flags"},
        {"alice:" + aliceHash() + ":declare:more", "expected name:hash or name:hash:flags"},
        {":" + aliceHash(), "a user name is"},
        {"al ice:" + aliceHash(), "a user name is"},
        {std::string(65, 'a') + ":" + aliceHash(), "a user name is"},
        {"bob:secret", "the hash of bob is not one of a strong method"},
        {"bob:", "the hash of bob is not one of a strong method"},
        {"bob:$1$saltsalt$qjUJBH5Jd8oMkCMJ4OdBq0", "the hash of bob is not one of a strong method"},
        {"bob:abCD1234efGH.", "the hash of bob is not one of a strong method"},
        {"bob:" + aliceHash() + ":admin", "unknown flag \"admin\" (known: declare)"},
        {"bob:" + aliceHash() + ":", "unknown flag \"\" (known: declare)"},
        {"alice:" + aliceHash(), "user alice is named twice"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        try {
            Users("# first line\n" + good + line + "\n", "/etc/tolv/users");
            ADD_FAILURE() << "accepted";
        } catch (const Users::FileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("/etc/tolv/users:3: " + reason, 0), 0u)
                << e.what();
        }
    }
    EXPECT_THROW(Users::fromFile("/nonexistent/users"), Users::FileError);
    EXPECT_THROW(Users::fromFile("/tmp"), Users::FileError);
}

TEST(UsersFile, OnlyTheRightPasswordPassesAndARememberedOneAdmitsNoOther) {
    const Users users("alice:" + aliceHash() + "\nbob:" + sha512Hash("pw") + "\n", "users");
    struct Attempt {
        const char* name;
        const char* password;
        bool admitted;
    };
    const std::vector<Attempt> attempts = {
        {"alice", "s3cret:with colon", true}, {"alice", "s3cret:with colon", true},
        {"alice", "s3cret", false},           {"alice", "", false},
        {"alice", "s3cret:with colon ", false}, {"Alice", "s3cret:with colon", false},
        {"bob", "pw", true},                  {"bob", "s3cret:with colon", false},
        {"carol", "pw", false},               {"", "", false},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(std::string(attempt.name) + " / " + attempt.password);
        const User* user = users.verify(attempt.name, attempt.password);
        EXPECT_EQ(user != nullptr, attempt.admitted);
        if (user) {
            EXPECT_EQ(user->name, attempt.name);
        }
    }
}

TEST(BasicCredentials, ReadsOnlyWellFormedBasicHeaders) {
    const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>>
        cases = {
            {"Basic " + base64("alice:pw"), std::make_pair("alice", "pw")},
            {"basic  " + base64("alice:p:w") + " ", std::make_pair("alice", "p:w")},
            {"BASIC " + base64("a:"), std::make_pair("a", "")},
            {"Basic " + base64(":pw"), std::make_pair("", "pw")},
            {"Basic " + base64("alice"), std::nullopt},
            {"Bearer " + base64("alice:pw"), std::nullopt},
            {"Basic", std::nullopt},
            {"Basic ", std::nullopt},
            {"Basic YWxpY2U6cHc", std::nullopt},  // no padding
            {"Basic YWxp!2U6cHc=", std::nullopt}, // not base64
            {"Basic YQ=a", std::nullopt},
            {"Basicx " + base64("alice:pw"), std::nullopt},
        };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(basicCredentials(header), expected);
    }
}

TEST(Authenticate, WithUsersEveryRequestNeedsValidCredentials) {
    const Users users("alice:" + aliceHash() + "\n", "users");
    const auto request = [](const std::optional<std::string>& authorization) {
        HttpRequest r;
        r.method = "GET";
        r.path = "/tolv/getStatus";
        if (authorization)
            r.headers.emplace_back("authorization", *authorization);
        return r;
    };
    std::string user = "stale";
    EXPECT_FALSE(authenticate(nullptr, request(std::nullopt), user));
    EXPECT_EQ(user, "");

    EXPECT_FALSE(authenticate(&users, request("Basic " + base64("alice:s3cret:with colon")), user));
    EXPECT_EQ(user, "alice");

    for (const std::optional<std::string>& refused :
         {std::optional<std::string>(), std::optional<std::string>("Basic " + base64("alice:no")),
          std::optional<std::string>("Basic " + base64("mallory:s3cret:with colon")),
          std::optional<std::string>("Digest username=\"alice\"")}) {
        SCOPED_TRACE(refused.value_or("(none)"));
        const auto answer = authenticate(&users, request(refused), user);
        ASSERT_TRUE(answer);
        EXPECT_EQ(user, "");
        EXPECT_EQ(answer->status, 401);
        EXPECT_EQ(answer->headers,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"WWW-Authenticate", "Basic realm=\"tolv\""}}));
        EXPECT_NE(answer->body.find("type=\"AuthenticationException\""), std::string::npos);
    }
}

TEST(Exposure, WithoutUsersOnlyLoopbackUnlessInsecureListenIsGiven) {
    const std::vector<std::pair<const char*, bool>> hosts = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},       {"localhost", true},
        {"0.0.0.0", false},  {"::", false},       {"10.0.0.1", false}, {"128.0.0.1", false},
        {"example", false},
    };
    for (const auto& [host, loopback] : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(isLoopback(host), loopback);
        if (loopback) {
            EXPECT_NO_THROW(checkExposure(host, false, false));
        } else {
            EXPECT_THROW(checkExposure(host, false, false), std::runtime_error);
        }
        EXPECT_NO_THROW(checkExposure(host, true, false));
        EXPECT_NO_THROW(checkExposure(host, false, true));
    }
}

} // namespace
} // namespace vrk::servlet
