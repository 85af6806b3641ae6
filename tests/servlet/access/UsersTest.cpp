// The users file, password checks, HTTP Basic credentials and the
// authentication step, in-process.
#include "access/Authentication.h"
#include "access/Users.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// A bcrypt hash of the variant `prefix` ("$2b$", "$2a$", ...), of cost 4.
std::string bcryptHash(const std::string& password, const std::string& prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn(prefix.c_str(), 4, nullptr, 0, setting, sizeof setting);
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
                          sha512Hash("pw") + "\ndora:" + aliceHash() + ":admin,declare\n",
                      "users.txt");
    EXPECT_EQ(users.size(), 3u);
    EXPECT_FALSE(users.find("alice")->admin);
    EXPECT_FALSE(users.find("bob@site")->admin);
    EXPECT_TRUE(users.find("dora")->admin);
    EXPECT_TRUE(users.find("dora")->mayDeclare);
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
        {"bob:" + aliceHash() + ":root", "unknown flag \"root\" (known: declare, admin)"},
        {"bob:" + aliceHash() + ":", "unknown flag \"\" (known: declare, admin)"},
        // Hashes no password can ever match, and bcrypt's flawed variant.
        {"bob:" + aliceHash().substr(0, aliceHash().rfind('$')),
         "the hash of bob is not a whole yescrypt hash (cut to its setting?)"},
        {"bob:" + aliceHash().substr(0, aliceHash().rfind('$') + 1),
         "the hash of bob is not a whole yescrypt hash"},
        {"bob:" + aliceHash() + "x", "the hash of bob is not a whole yescrypt hash"},
        {"bob:" + aliceHash().substr(0, 12) + std::string(1, '\0') + aliceHash().substr(12),
         "the hash of bob holds a NUL, a blank or a control character"},
        {"bob:" + aliceHash() + std::string(1, '\0'),
         "the hash of bob holds a NUL, a blank or a control character"},
        {"bob:" + sha512Hash("pw").substr(0, sha512Hash("pw").rfind('$')),
         "the hash of bob is not a whole sha512crypt hash"},
        {"bob:" + bcryptHash("pw", "$2b$").substr(0, 29), "the hash of bob is not a whole bcrypt hash"},
        {"bob:" + bcryptHash("pw", "$2a$"), "the hash of bob is a $2a$ bcrypt hash"},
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
        std::string name;
        std::string password;
        bool admitted;
    };
    const std::string nul(1, '\0');
    const std::vector<Attempt> attempts = {
        {"alice", "s3cret:with colon", true}, {"alice", "s3cret:with colon", true},
        {"alice", "s3cret", false},           {"alice", "", false},
        {"alice", "s3cret:with colon ", false}, {"Alice", "s3cret:with colon", false},
        {"bob", "pw", true},                  {"bob", "s3cret:with colon", false},
        {"carol", "pw", false},               {"", "", false},
        // crypt(3) reads a password up to its first NUL: one with a NUL is refused.
        {"bob", "pw" + nul + "extra", false}, {"bob", "pw" + nul, false},
        {"alice", "s3cret:with colon" + nul, false}, {"bob" + nul, "pw", false},
        {"bob", "pw", true},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.name + " / " + attempt.password);
        const User* user = users.verify(attempt.name, attempt.password);
        EXPECT_EQ(user != nullptr, attempt.admitted);
        if (user) {
            EXPECT_EQ(user->name, attempt.name);
        }
    }
}

// The shortest of `runs` checks of `name`'s password "wrong", in seconds.
double fastestCheck(const Users& users, const std::string& name, int runs) {
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(users.verify(name, "wrong"), nullptr);
        fastest = std::min(fastest, std::chrono::duration<double>(
                                        std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

TEST(UsersFile, AnUnknownNameCostsTheHashOfAUserChosenForItTheSameOnEachStart) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting);
    crypt_data data{};
    const std::string bcrypt10 = crypt_r("pw", setting, &data);
    const std::string text = "alice:" + aliceHash() + "\nbob:" + sha512Hash("pw") +
                             "\ncarol:" + bcrypt10 + "\n";
    const Users users(text, "users");
    const Users restarted(text, "users");
    std::set<std::string> chosen;
    std::string slowName, fastName;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "nobody" + std::to_string(i);
        const std::string& hash = users.hashFor(name);
        EXPECT_EQ(hash, restarted.hashFor(name)) << name;
        EXPECT_TRUE(hash == aliceHash() || hash == users.find("bob")->hash || hash == bcrypt10)
            << name << ": " << hash;
        chosen.insert(hash);
        if (hash == bcrypt10)
            slowName = name;
        else if (hash == users.find("bob")->hash)
            fastName = name;
    }
    EXPECT_EQ(chosen.size(), 3u); // every user's method is drawn for some names
    EXPECT_EQ(users.hashFor("bob"), users.find("bob")->hash);
    ASSERT_FALSE(slowName.empty());
    ASSERT_FALSE(fastName.empty());

    // The check runs the chosen hash: a name drawn to bcrypt costs what the
    // bcrypt user costs, many times the sha512crypt user (ratios within one run).
    // The margins leave room for a loaded machine (and a sanitizer build): what they tell apart
    // is a bcrypt hash from a sha512crypt one, many times cheaper.
    const double bcryptUser = fastestCheck(users, "carol", 5);
    const double sha512User = fastestCheck(users, "bob", 5);
    const double unknownAsBcrypt = fastestCheck(users, slowName, 5);
    const double unknownAsSha512 = fastestCheck(users, fastName, 5);
    ASSERT_GT(bcryptUser, 8 * sha512User) << "bcrypt of cost 10 is not slow here";
    EXPECT_GT(unknownAsBcrypt, 0.25 * bcryptUser);
    EXPECT_GT(unknownAsBcrypt, 4 * sha512User);
    EXPECT_LT(unknownAsSha512, 0.25 * bcryptUser);
}

TEST(UsersFile, AtMostTheBoundOfHashesRunAtOnceAndAFullBoundAnswersBusy) {
    LoginLimits limits;
    limits.hashesInFlight = 2;
    limits.hashWait = std::chrono::milliseconds(0);
    const Users users("alice:" + aliceHash() + "\n", "users", limits);
    ASSERT_TRUE(users.verify("alice", "s3cret:with colon")); // remembered from here on
    {
        auto first = users.hashSlots().take(std::chrono::milliseconds(0));
        auto second = users.hashSlots().take(std::chrono::milliseconds(0));
        ASSERT_TRUE(first && second);
        for (const char* name : {"alice", "mallory"}) {
            SCOPED_TRACE(name);
            const Users::Verdict busy = users.check(name, "wrong");
            EXPECT_TRUE(busy.busy);
            EXPECT_EQ(busy.user, nullptr);
        }
        // A remembered password needs no hash: it still passes.
        EXPECT_FALSE(users.check("alice", "s3cret:with colon").busy);
        EXPECT_TRUE(users.check("alice", "s3cret:with colon").user);
    }
    EXPECT_FALSE(users.check("mallory", "wrong").busy);

    // Many checks at once: never more than 2 hashes in flight; waiting long
    // enough, none is answered busy.
    LoginLimits patient = limits;
    patient.hashWait = std::chrono::seconds(60);
    const Users crowded("alice:" + aliceHash() + "\n", "users", patient);
    std::vector<std::thread> threads;
    std::atomic<int> busy{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const auto verdict = crowded.check(i % 2 ? "alice" : "nobody" + std::to_string(i), "x");
            busy += verdict.busy ? 1 : 0;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(busy.load(), 0);
    EXPECT_GE(crowded.hashSlots().peak(), 1u);
    EXPECT_LE(crowded.hashSlots().peak(), 2u);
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

TEST(Authenticate, TooManyFailuresFromAnAddressAnswer429AndAFullHashBound503) {
    LoginLimits limits;
    limits.hashesInFlight = 1;
    limits.hashWait = std::chrono::milliseconds(0);
    const Users users("alice:" + aliceHash() + "\n", "users", limits);
    const auto request = [](const std::string& address, const std::string& credentials) {
        HttpRequest r;
        r.method = "GET";
        r.path = "/tolv/getStatus";
        r.remoteAddress = address;
        r.headers.emplace_back("Authorization", "Basic " + base64(credentials));
        return r;
    };
    std::string user;
    const std::string right = "alice:s3cret:with colon";
    struct Step {
        std::string address;
        std::string credentials;
        int status; // 0: admitted
    };
    std::vector<Step> steps;
    for (int i = 0; i < 9; ++i)
        steps.push_back({"10.0.0.1", i % 2 ? "alice:wrong" : "nobody:x", 401});
    steps.push_back({"10.0.0.1", right, 0});             // 9 failures: still let in
    steps.push_back({"10.0.0.1", "alice:wrong", 401});   // the 10th
    steps.push_back({"10.0.0.1", right, 429});           // refused, right credentials too
    steps.push_back({"10.0.0.1", "alice:wrong", 429});
    steps.push_back({"10.0.0.2", right, 0});             // another address is not
    steps.push_back({"10.0.0.2", "alice:pw" + std::string(1, '\0'), 401});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address + " " + step.credentials);
        const auto answer = authenticate(&users, request(step.address, step.credentials), user);
        ASSERT_EQ(answer.has_value(), step.status != 0);
        if (!answer)
            continue;
        EXPECT_EQ(answer->status, step.status);
        EXPECT_NE(answer->body.find("type=\"AuthenticationException\""), std::string::npos);
        if (step.status == 429) {
            ASSERT_EQ(answer->headers.size(), 1u);
            EXPECT_EQ(answer->headers[0].first, "Retry-After");
            const int seconds = std::stoi(answer->headers[0].second);
            EXPECT_GT(seconds, 290);
            EXPECT_LE(seconds, 300);
        }
    }
    // No hash free: 503, to retry in a second, and no failure counted.
    const auto held = users.hashSlots().take(std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    for (int i = 0; i < 12; ++i) {
        const auto busy = authenticate(&users, request("10.0.0.3", "alice:wrong"), user);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->status, 503);
        EXPECT_EQ(busy->headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
    }
    EXPECT_EQ(users.failures().refusedFor("10.0.0.3", FailureLimiter::Clock::now()), std::nullopt);
}

// Wrong passwords sent at once from one address: no more hashes run than the failures it may
// have (the others are told to come back, then refused), and the address is shut out.
TEST(Authenticate, ABurstOfFailuresFromAnAddressRunsNoMoreHashesThanItsBound) {
    LoginLimits limits;
    limits.hashWait = std::chrono::seconds(60); // no check is turned away for the hash bound
    const Users users("alice:" + aliceHash() + "\n", "users", limits);
    std::vector<std::thread> burst;
    std::mutex mutex;
    std::map<int, int> statuses;
    for (int i = 0; i < 40; ++i) {
        burst.emplace_back([&, i] {
            HttpRequest request;
            request.method = "GET";
            request.path = "/tolv/getStatus";
            request.remoteAddress = "10.0.0.9";
            request.headers.emplace_back("Authorization",
                                         "Basic " + base64("alice:wrong" + std::to_string(i)));
            std::string user;
            const auto answer = authenticate(&users, request, user);
            std::lock_guard<std::mutex> lock(mutex);
            ++statuses[answer ? answer->status : 200];
        });
    }
    for (auto& thread : burst)
        thread.join();
    EXPECT_EQ(statuses[401], 10);
    EXPECT_EQ(statuses[401] + statuses[503] + statuses[429], 40);
    EXPECT_TRUE(users.failures().refusedFor("10.0.0.9", FailureLimiter::Clock::now()));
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
