// The pieces of tolv that need no servlet: durations, table fitting, netrc and addresses.
#include "ServletApi.h"
#include "Settings.h"
#include "Table.h"
#include "TimeText.h"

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

TEST(Addresses, KeepSchemeHostAndPortOnly) {
    EXPECT_EQ(originOf("http://127.0.0.1:8080/tolv"), "http://127.0.0.1:8080");
    EXPECT_EQ(originOf("https://[::1]:8443"), "https://[::1]:8443");
    EXPECT_EQ(hostOf("https://[::1]:8443"), "::1");
    EXPECT_EQ(hostOf("http://tolv.example:80"), "tolv.example");
    for (const char* bad : {"127.0.0.1:8080", "ftp://host/", "http://", "file:///etc/passwd"}) {
        try {
            originOf(bad);
            ADD_FAILURE() << bad;
        } catch (const CommandError& e) {
            EXPECT_EQ(e.status(), exitUsage) << bad;
        }
    }
}

} // namespace
