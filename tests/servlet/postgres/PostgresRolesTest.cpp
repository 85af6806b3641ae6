// tolv-servlet on PostgreSQL under an ordinary role (no superuser), set up with the SQL blocks of
// docs/postgresql.md as they stand, run by psql on a server of the test's own (so that the roles
// may have the names the documentation gives them).
#include "ServletProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tolv::test {
namespace {

// The fenced sql block of docs/postgresql.md whose first line is "-- `title`"; fails the test
// when there is none.
std::string docsBlock(const std::string& title) {
    std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/docs/postgresql.md");
    std::string line, block;
    bool inside = false, wanted = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```sql") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            if (wanted)
                return block;
            inside = false;
        } else if (inside) {
            if (block.empty())
                wanted = line == "-- " + title;
            block += line + "\n";
        }
    }
    ADD_FAILURE() << "docs/postgresql.md has no sql block \"-- " << title << "\"";
    return "";
}

// Runs `sql` with psql (stopping at the first error) as the server's superuser.
void psql(const std::string& conninfo, const std::string& sql) {
    const std::string command =
        std::string(TOLV_PSQL) + " -X -q -v ON_ERROR_STOP=1 '" + conninfo + "' >/dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr) << command;
    std::fputs(sql.c_str(), pipe);
    EXPECT_EQ(pclose(pipe), 0) << "psql refused:\n" << sql;
}

// The lines of `text` that hold `word`.
std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(word) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

class ServletRolesTest : public ::testing::Test {
protected:
    void SetUp() override { psql(server.conninfo(), docsBlock("the database")); }

    // The servlet's database as the role `tolv` of the documentation, and as the superuser.
    std::string asTolv() const { return server.conninfo() + " dbname=tolv user=tolv"; }
    std::string asSuperuser() const { return server.conninfo() + " dbname=tolv"; }

    // (Re)starts the servlet on `db`; its standard error goes to a file of its own.
    void start(const std::string& db) {
        servlet.reset();
        stderrPath = dir.path() + "/servlet-" + std::to_string(++starts) + ".err";
        servlet =
            std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db}, stderrPath);
        ASSERT_TRUE(servlet->started()) << fileText(stderrPath);
    }
    // What the servlet has written to standard error since it started.
    std::string said() const { return fileText(stderrPath); }

    ParsedReply execute(const std::string& select) {
        return call(*servlet, "execute",
                    {{"producerId", std::to_string(producer)}, {"select", select}})
            .parsed();
    }
    std::string superuserSays(const std::string& sql) {
        const DatabaseRows rows = queryDatabase(asSuperuser(), sql);
        return rows.empty() || rows[0].empty() ? "(no row)" : rows[0][0].value_or("NULL");
    }

    // Registration, an insert, getStatus and the jobs view: what a servlet serves without execute.
    void servesAllButExecute() {
        producer = registerProducer(*servlet, "quibJobExOutMessage", jobPredicate("7"));
        ASSERT_GT(producer, 0);
        EXPECT_EQ(call(*servlet, "insert",
                       {{"producerId", std::to_string(producer)},
                        {"insert", messageRow("7", "kept", std::to_string(starts))}})
                      .parsed()
                      .first(),
                  "1");
        const ParsedReply status =
            call(*servlet, "getStatus", {{"producerId", std::to_string(producer)}}).parsed();
        EXPECT_FALSE(status.isException) << status.allMessages();
        httplib::Client web("127.0.0.1", servlet->port());
        const auto jobs = web.Get("/api/v1/jobs");
        ASSERT_TRUE(jobs);
        EXPECT_EQ(jobs->status, 200) << jobs->body;
        // The database's size, which the revocations leave to the servlets' role.
        const auto metrics = web.Get("/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->status, 200) << metrics->body;
        const std::string size = "\ntolv_database_size_bytes{scope=\"database\"} ";
        const auto at = metrics->body.find(size);
        ASSERT_NE(at, std::string::npos) << metrics->body;
        EXPECT_GT(std::atof(metrics->body.c_str() + at + size.size()), 0) << metrics->body;
    }

    // execute runs as the reader role and keeps to it.
    void executeRunsAsTheReader() {
        const ParsedReply who = execute("SELECT current_user, count(*) FROM quibJobExOutMessage");
        ASSERT_EQ(who.rows.size(), 1u) << who.allMessages();
        EXPECT_EQ(who.rows[0][0], "tolv_reader_tolv");
        EXPECT_NE(who.rows[0][1], "0");
        struct Case {
            const char* name;
            const char* select;
            const char* refusal;
        };
        const std::vector<Case> refused = {
            {"the servlet's tables", "SELECT * FROM tolv_producer",
             "permission denied for table tolv_producer"},
            {"the servlet's secret", "SELECT * FROM tolv_secret",
             "permission denied for table tolv_secret"},
            {"a DO block taking the role back", "DO $$BEGIN RESET ROLE; END$$",
             "permission denied for language plpgsql"},
            {"the role back by a setting", "SELECT set_config('role', 'none', true)",
             "permission denied for function set_config"},
            {"the role back alone", "RESET ROLE", "only SELECT statements may be executed"},
            {"another role", "SET ROLE tolv", "only SELECT statements may be executed"},
            {"the advisory locks", "SELECT pg_advisory_xact_lock(7630081001)",
             "permission denied for function pg_advisory_xact_lock"},
            {"the database's size", "SELECT pg_database_size(current_database())",
             "permission denied for function pg_database_size"},
            {"the other databases", "SELECT datname FROM pg_stat_database",
             "permission denied for view pg_stat_database"},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            const ParsedReply reply = execute(c.select);
            ASSERT_TRUE(reply.isException);
            EXPECT_EQ(reply.messages.back().rfind(c.refusal, 0), 0u) << reply.allMessages();
            // The next query on the pooled connection is the reader's again.
            EXPECT_EQ(execute("SELECT current_user").first(), "tolv_reader_tolv");
        }
    }

    TempDir dir;
    PostgresServer server{dir.path()};
    std::unique_ptr<ServletProcess> servlet;
    std::string stderrPath;
    int starts = 0;
    long long producer = 0;
};

const std::string noReader =
    "there is no role tolv_reader_tolv and the role tolv may not create it; to allow it, an "
    "administrator runs CREATE ROLE tolv_reader_tolv NOLOGIN; GRANT tolv_reader_tolv TO tolv;";

TEST_F(ServletRolesTest, WithoutCreateRoleAllButExecuteUntilTheAdministratorFollowsTheAdvice) {
    start(asTolv());
    const std::vector<std::string> refusedLines = linesWith(said(), "execute is refused");
    ASSERT_EQ(refusedLines.size(), 1u) << said();
    EXPECT_EQ(refusedLines[0].rfind("tolv-servlet: execute is refused: " + noReader, 0), 0u)
        << refusedLines[0];
    EXPECT_LT(refusedLines[0].size(), 300u) << "one short line";
    servesAllButExecute();
    const ParsedReply refused = execute("SELECT 1");
    ASSERT_TRUE(refused.isException);
    EXPECT_EQ(
        refused.messages.back().rfind("execute is not available on this database: " + noReader, 0),
        0u)
        << refused.allMessages();

    // The administrator runs the documentation's blocks, and the servlet is restarted.
    psql(server.conninfo(), docsBlock("the reader role"));
    psql(server.conninfo(), docsBlock("what a query must not call"));
    start(asTolv());
    EXPECT_EQ(linesWith(said(), "execute").size(), 0u) << said();
    servesAllButExecute();
    executeRunsAsTheReader();
    EXPECT_EQ(superuserSays("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'tolv_reader_tolv'"),
              "f");
}

TEST_F(ServletRolesTest, WithCreateRoleTheServletMakesTheReaderItself) {
    psql(server.conninfo(), "ALTER ROLE tolv CREATEROLE;\n");
    start(asTolv());
    const std::vector<std::string> refusedLines = linesWith(said(), "execute is refused");
    ASSERT_EQ(refusedLines.size(), 1u) << said();
    EXPECT_EQ(refusedLines[0].rfind("tolv-servlet: execute is refused: the role tolv_reader_tolv "
                                    "may still use set_config(text,text,boolean), ",
                                    0),
              0u)
        << refusedLines[0];
    EXPECT_NE(refusedLines[0].find(" more (revoke them from PUBLIC as docs/postgresql.md shows)"),
              std::string::npos)
        << refusedLines[0];
    EXPECT_LT(refusedLines[0].size(), 300u) << "one short line";
    EXPECT_EQ(superuserSays("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'tolv_reader_tolv'"),
              "f");
    EXPECT_EQ(superuserSays("SELECT pg_has_role('tolv', 'tolv_reader_tolv', 'MEMBER')"), "t");

    psql(server.conninfo(), docsBlock("what a query must not call"));
    start(asTolv());
    EXPECT_EQ(linesWith(said(), "execute").size(), 0u) << said();
    servesAllButExecute();
    executeRunsAsTheReader();
}

// A superuser servlet revokes from PUBLIC what a query must not call; servlets of the ordinary
// role that owns the tables keep their advisory locks, and take the reader role once granted it.
TEST_F(ServletRolesTest, ASuperuserServletLeavesOrdinaryServletsTheirLocks) {
    start(asTolv());
    servesAllButExecute();
    start(asSuperuser());
    EXPECT_EQ(linesWith(said(), "execute").size(), 0u) << said();
    executeRunsAsTheReader();
    EXPECT_EQ(superuserSays("SELECT has_function_privilege('tolv_reader_tolv', "
                            "'pg_advisory_xact_lock(bigint)', 'EXECUTE')"),
              "f");

    start(asTolv());
    servesAllButExecute();
    EXPECT_EQ(call(*servlet, "destroy", {{"producerId", std::to_string(producer)}}).status, 200);
    const std::vector<std::string> refusedLines = linesWith(said(), "execute is refused");
    ASSERT_EQ(refusedLines.size(), 1u) << said();
    EXPECT_EQ(refusedLines[0].rfind("tolv-servlet: execute is refused: the role tolv is no member "
                                    "of the role tolv_reader_tolv; to allow it, an administrator "
                                    "runs CREATE ROLE tolv_reader_tolv NOLOGIN; GRANT "
                                    "tolv_reader_tolv TO tolv;",
                                    0),
              0u)
        << refusedLines[0];
    psql(server.conninfo(), "GRANT tolv_reader_tolv TO tolv;\n");
    start(asTolv());
    servesAllButExecute();
    executeRunsAsTheReader();
}

// The idempotent declarations of a restart say nothing: no NOTICE reaches standard error.
TEST_F(ServletRolesTest, ARestartPrintsNoNotice) {
    struct Case {
        const char* name;
        std::string db;
    };
    const std::vector<Case> cases = {{"the ordinary role", asTolv()},
                                     {"the superuser", asSuperuser()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 2; ++i) {
            start(c.db);
            servesAllButExecute();
            EXPECT_EQ(linesWith(said(), "NOTICE").size(), 0u) << said();
            EXPECT_EQ(linesWith(said(), "already exists").size(), 0u) << said();
        }
    }
}

} // namespace
} // namespace tolv::test
