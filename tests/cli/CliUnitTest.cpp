// The pieces of tolv that need no servlet: durations, table fitting, netrc, addresses and where
// the address and credentials come from.
#include "JobProcess.h" // WorkDir
#include "ServletApi.h"
#include "Settings.h"
#include "Table.h"
#include "TestEnvironment.h"
#include "TimeText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(Durations, ReadTheUsualUnitsAndRefuseTheRest) {
    const struct {
        const char* text;
        std::optional<long long> seconds;
    } cases[] = {
        {"45", 45},     {"45s", 45},      {"30m", 1800},   {"2h", 7200},     {"7d", 604800},
        {"1h30m", 5400}, {"1w", 604800},  {"", std::nullopt}, {"0", std::nullopt},
        {"1h30", std::nullopt}, {"h", std::nullopt}, {"-5m", std::nullopt}, {"5y", std::nullopt},
        {"99999999999d", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;
}

TEST(Durations, AreWrittenInTheirLargestUnits) {
    EXPECT_EQ(duration(45), "45 s");
    EXPECT_EQ(duration(812), "13 min 32 s");
    EXPECT_EQ(duration(7500), "2 h 5 min");
    EXPECT_EQ(duration(3 * 86400 + 4 * 3600), "3 d 4 h");
    EXPECT_EQ(ago(1000, 1002), "just now");
    EXPECT_EQ(ago(1000, 1300), "5 min ago");
    EXPECT_EQ(ago(1300, 1000), "in 5 min");
    EXPECT_EQ(ago(0, 3 * 3600 + 10), "3 h ago");
}

TEST(Durations, IsoTimesWithTheirOffsetsAreRead) {
    EXPECT_EQ(isoSeconds("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(isoSeconds("2026-12-25T06:00:00+01:00"), isoSeconds("2026-12-25T05:00:00Z"));
    EXPECT_EQ(isoSeconds("2026-12-25T00:00:00-05:30"), *isoSeconds("2026-12-25T05:30:00Z"));
    EXPECT_EQ(isoSeconds("2026-12-25T05:00:00.250Z"), isoSeconds("2026-12-25T05:00:00Z"));
    for (const char* bad : {"", "2026-12-25", "2026-12-25T05:00:00", "2026-12-25T05:00:00+1",
                            "1798175272"})
        EXPECT_EQ(isoSeconds(bad), std::nullopt) << bad;
}

Table sample() {
    Table table;
    table.columns = {"state", "job", "message"};
    table.add({{"ok", Table::Colour::Green}, {"12345678901234567890"}, {"caf\xC3\xA9 line\twith tab"}});
    table.add({{"failed", Table::Colour::Red}, {"7"}, {"x"}});
    return table;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(Tables, OnATerminalFitTheWidthByCuttingTheWidestColumns) {
    for (std::size_t width : {30u, 40u, 200u}) {
        std::ostringstream out;
        writeTable(out, sample(), {true, false, width});
        for (const std::string& line : lines(out.str()))
            EXPECT_LE(displayWidth(line), width) << line;
        const bool cut = out.str().find("\xE2\x80\xA6") != std::string::npos;
        EXPECT_EQ(cut, width < 48) << out.str();
        EXPECT_EQ(lines(out.str())[0].rfind("STATE", 0), 0u);
    }
}

TEST(Tables, ForScriptsAreTabSeparatedWholeAndPlain) {
    std::ostringstream out;
    writeTable(out, sample(), {false, true, 10});
    EXPECT_EQ(out.str(), "state\tjob\tmessage\n"
                         "ok\t12345678901234567890\tcaf\xC3\xA9 line with tab\n"
                         "failed\t7\tx\n");
}

TEST(Tables, ColourOnlyWhenAsked) {
    std::ostringstream plain, coloured;
    writeTable(plain, sample(), {true, false, 200});
    writeTable(coloured, sample(), {true, true, 200});
    EXPECT_EQ(plain.str().find('\033'), std::string::npos);
    EXPECT_NE(coloured.str().find("\033[32mok\033[0m"), std::string::npos);
}

TEST(Tables, CutsNeverSplitACharacter) {
    EXPECT_EQ(cutToWidth("caf\xC3\xA9s", 4), "caf\xE2\x80\xA6");
    EXPECT_EQ(cutToWidth("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(cutToWidth("abc", 3), "abc");
}

TEST(Netrc, FindsTheEntryOfTheHostAndLogin) {
    const std::string netrc =
        "# comment\nmachine other login a password x\n"
        "machine tolv.example login alice password s3cret\n"
        "machine tolv.example login bob password b0b\n"
        "macdef init\nmachine tolv.example login mallory password m\n\n"
        "default login anon password guest\n";
    const struct {
        const char* host;
        const char* login;
        std::optional<std::string> password;
    } cases[] = {
        {"tolv.example", "alice", "s3cret"}, {"tolv.example", "bob", "b0b"},
        {"tolv.example", "", "s3cret"},      {"tolv.example", "mallory", std::nullopt},
        {"unknown", "anon", "guest"},        {"unknown", "alice", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto entry = netrcEntry(netrc, c.host, c.login);
        EXPECT_EQ(entry ? std::optional<std::string>(entry->password) : std::nullopt, c.password)
            << c.host << " " << c.login;
    }
}

TEST(Addresses, KeepSchemeHostAndPortAndTakeTheCredentialsApart) {
    const struct {
        const char* url;
        const char* origin;
        const char* user;
        std::optional<std::string> password;
    } cases[] = {
        {"http://127.0.0.1:8080/tolv", "http://127.0.0.1:8080", "", std::nullopt},
        {"https://[::1]:8443", "https://[::1]:8443", "", std::nullopt},
        {"https://alice:p%40ss@tolv.example:8443/tolv?x=a@b", "https://tolv.example:8443", "alice", "p@ss"},
        {"https://alice@tolv.example", "https://tolv.example", "alice", std::nullopt},
        {"https://alice:@tolv.example", "https://tolv.example", "alice", std::nullopt},
        {"HTTPS://Tolv.example:1", "https://Tolv.example:1", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const ServletUrl url = servletUrl(c.url);
        EXPECT_EQ(url.origin, c.origin) << c.url;
        EXPECT_EQ(url.user, c.user) << c.url;
        EXPECT_EQ(url.password, c.password) << c.url;
    }
    EXPECT_EQ(withoutUserInfo("https://alice:pw@h:1/x@y"), "https://h:1/x@y");
    EXPECT_EQ(hostOf("https://[::1]:8443"), "::1");
    EXPECT_EQ(hostOf("http://tolv.example:80"), "tolv.example");
    for (const char* bad : {"127.0.0.1:8080", "ftp://host/", "http://", "file:///etc/passwd",
                            "htp://alice:pw1@host", "http://alice:pw1@/x"}) {
        try {
            servletUrl(bad);
            ADD_FAILURE() << bad;
        } catch (const CommandError& e) {
            EXPECT_EQ(e.status(), exitUsage) << bad;
            EXPECT_EQ(std::string(e.what()).find("pw1"), std::string::npos) << e.what();
        }
    }
}

// Where the address, the certificates and the credentials come from, over a fake environment:
// HOME (for ~/.netrc), HEAD_PATH and a site directory of their own. The certificates are named
// by the first settings file that can be read, whatever gave the URL.
TEST(Addresses, ComeFromTheOptionsTheEnvironmentAndTheSettingsFiles) {
    tolv::test::WorkDir home, head, site;
    home.write(".netrc", "machine h login alice password from-netrc\n"
                         "machine h login bob password bobs\n");
    site.write("CircularBufferProducer.props", "producerServletLocation=https://site:1/tolv\n"
                                               "producerServletCAFile=/site/ca.pem\n");
    const struct {
        const char* what;
        std::optional<std::string> servlet, user;
        tolv::test::Environment env;
        const char* base, *expectedUser, *password;
    } cases[] = {
        {"the site's file after an empty HEAD_PATH", {}, {}, {}, "https://site:1", "", ""},
        {"an empty TOLV_PASSWORD counts as unset", {"http://h:1"}, {"alice"},
         {{"TOLV_PASSWORD", ""}}, "http://h:1", "alice", "from-netrc"},
        {"TOLV_PASSWORD", {"http://h:1"}, {"alice"}, {{"TOLV_PASSWORD", "env"}}, "http://h:1", "alice", "env"},
        {"TOLV_SERVLET's credentials", {}, {}, {{"TOLV_SERVLET", "http://carol:c%3Aw@h:2/tolv"}},
         "http://h:2", "carol", "c:w"},
        {"--user over the URL's user", {}, {"bob"}, {{"TOLV_SERVLET", "http://carol:cw@h:2"}},
         "http://h:2", "bob", "bobs"},
        {"a URL's user with the password of ~/.netrc", {"http://alice@h:3"}, {}, {}, "http://h:3",
         "alice", "from-netrc"},
        {"no --user: the ~/.netrc entry", {"http://h:3"}, {}, {}, "http://h:3", "alice", "from-netrc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tolv::test::Environment env = {{"HOME", home.path()}, {"HEAD_PATH", head.path()}};
        for (const auto& [name, value] : c.env)
            env[name] = value;
        const ServletAddress address =
            resolveAddress(c.servlet, c.user, tolv::test::lookupIn(env), {site.path()});
        EXPECT_EQ(address.base, c.base);
        EXPECT_EQ(address.user, c.expectedUser);
        EXPECT_EQ(address.password, c.password);
        EXPECT_EQ(address.caFile, "/site/ca.pem") << "the first settings file's, as tolv-run's";
    }
    head.write("CircularBufferProducer.props", "producerServletLocation=http://dave:dw@head:4/tolv\n");
    const tolv::test::Environment env = {{"HOME", home.path()}, {"HEAD_PATH", head.path()}};
    const ServletAddress fromHead = resolveAddress({}, {}, tolv::test::lookupIn(env), {site.path()});
    EXPECT_EQ(fromHead.base, "http://head:4");
    EXPECT_EQ(fromHead.password, "dw");
    EXPECT_EQ(fromHead.credentialSource, "the URL of " + head.file("CircularBufferProducer.props"));
    try {
        resolveAddress({"http://alice:pw1@h:1"}, {}, tolv::test::lookupIn(env), {site.path()});
        ADD_FAILURE() << "a password in --servlet";
    } catch (const CommandError& e) {
        EXPECT_EQ(e.status(), exitUsage);
        EXPECT_THAT(e.what(), testing::HasSubstr("--user NAME, and the password in TOLV_PASSWORD or ~/.netrc"));
        EXPECT_EQ(std::string(e.what()).find("pw1"), std::string::npos);
    }
}

} // namespace
