/*
 * Gives each servlet test a store of its own and a way to look into it from outside the servlet.
 * For SQLite that is only a path; for PostgreSQL the constructor creates a randomly named database
 * on the run's server and the destructor drops it. Queries choose the client library by the form
 * of the location, so a test makes the same call for both backends. Errors become non-fatal gtest
 * failures: the test goes on, with empty or partial results. A test that needs to stop its server
 * drives one of its own through the throwaway script, run by the shell.
 */
#include "TestDatabase.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

namespace tolv::test {

const std::vector<Backend> allBackends = {Backend::sqlite, Backend::postgresql};

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Returns the connection even when it failed, so a caller's command on it fails too and is
// reported as a second failure. PQfinish is due in both cases, which the smart pointer sees to.
Connection connect(const std::string& conninfo) {
    Connection connection(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK)
        ADD_FAILURE() << "cannot connect to " << conninfo << ": "
                      << PQerrorMessage(connection.get());
    return connection;
}

// Decides by a single '=': "host=/tmp/x dbname=y" goes to PostgreSQL, "/tmp/t/servlet.db" to
// SQLite. A SQLite path must therefore hold no '='.
bool isConnectionString(const std::string& location) {
    return location.find('=') != std::string::npos;
}

// Runs a command and returns its first line of output; fails the test when it fails.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string line;
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return line;
    }
    char buffer[512];
    if (fgets(buffer, sizeof buffer, pipe.get()))
        line = buffer;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    // The exit status is needed, so the pipe is closed by hand; release() first keeps the deleter
    // from closing it a second time.
    const int status = pclose(pipe.release());
    if (status != 0)
        ADD_FAILURE() << command << " failed (" << status << ")";
    return line;
}

DatabaseRows queryPostgres(const std::string& conninfo, const std::string& sql) {
    DatabaseRows rows;
    Connection connection = connect(conninfo);
    Result result(PQexec(connection.get(), sql.c_str()), &PQclear);
    // A null result counts as a fatal error here. A statement that returns no row set, such as a
    // plain INSERT, also fails this check; administer() accepts both kinds.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << "query failed: " << PQerrorMessage(connection.get()) << ": " << sql;
        return rows;
    }
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        rows.emplace_back();
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            // PQgetvalue gives an empty string for NULL, so only this check keeps NULL (an empty
            // optional) apart from ''.
            if (PQgetisnull(result.get(), r, c))
                rows.back().emplace_back();
            else
                rows.back().emplace_back(
                    std::string(PQgetvalue(result.get(), r, c), PQgetlength(result.get(), r, c)));
        }
    }
    return rows;
}

DatabaseRows querySqlite(const std::string& path, const std::string& sql) {
    DatabaseRows rows;
    sqlite3* raw = nullptr;
    // Read-only and without the create flag, so a missing file is an error and not a new empty
    // database.
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rawStmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "query failed: " << sqlite3_errmsg(db.get()) << ": " << sql;
        return rows;
    }
    // Declared after `db` and so finalized before it: sqlite3_close refuses to close while a
    // statement is still open.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(rawStmt, &sqlite3_finalize);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            // The type is asked before the text is fetched, because sqlite3_column_text may
            // convert the value.
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL) {
                rows.back().emplace_back();
            } else {
                rows.back().emplace_back(
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i)),
                                sqlite3_column_bytes(stmt.get(), i)));
            }
        }
    }
    return rows;
}

// The connection string of the run's server, as scripts/pg-throwaway recorded it when the
// fixture started it; fails the test when there is none.
const std::string& runServer() {
    // Read once per process. When the file is missing, only the first caller reports it; later
    // ones get the same empty string.
    static const std::string conninfo = [] {
        const std::string file = std::string(TOLV_TEST_POSTGRES_DIR) + "/conninfo";
        std::ifstream in(file);
        std::string line;
        if (!std::getline(in, line) || line.empty())
            ADD_FAILURE() << "no PostgreSQL server for this run: " << file
                          << " is missing (did the test postgres-start pass?)";
        return line;
    }();
    return conninfo;
}

} // namespace

void administer(const std::string& conninfo, const std::string& sql) {
    Connection connection = connect(conninfo);
    Result result(PQexec(connection.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        ADD_FAILURE() << "failed: " << PQerrorMessage(connection.get()) << ": " << sql;
}

TestDatabase::TestDatabase(Backend backend, const std::string& dir) : backend_(backend) {
    if (backend == Backend::sqlite) {
        location_ = dir + "/servlet.db";
        return;
    }
    // Random, so that tests sharing the server do not meet on one name; lower case, digits and
    // underscores need no quoting in SQL.
    name_ = "tolv_test_" + std::to_string(std::random_device{}());
    administer(runServer(), "CREATE DATABASE " + name_);
    // The later dbname wins over the one in the server's string.
    location_ = runServer() + " dbname=" + name_;
}

// An empty name_ marks the SQLite case, where the file is left to the owner of the directory.
TestDatabase::~TestDatabase() {
    if (!name_.empty())
        administer(runServer(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

// conninfo_ is the first line that the script's start prints. dir_ is declared first and so is set
// before the command uses it. The shell gets it in single quotes, so the path must hold none.
PostgresServer::PostgresServer(const std::string& dir)
    : dir_(dir + "/pg"), conninfo_(run(std::string(TOLV_PG_THROWAWAY) + " start '" + dir_ + "' " +
                                       std::to_string(getpid()))) {}

PostgresServer::~PostgresServer() {
    run(std::string(TOLV_PG_THROWAWAY) + " stop '" + dir_ + "'");
}

void PostgresServer::halt() {
    run(std::string(TOLV_PG_THROWAWAY) + " halt '" + dir_ + "'");
}

// conninfo_ is not read again, so clients go on using the string that start printed.
void PostgresServer::resume() {
    run(std::string(TOLV_PG_THROWAWAY) + " resume '" + dir_ + "'");
}

DatabaseRows queryDatabase(const std::string& location, const std::string& sql) {
    return isConnectionString(location) ? queryPostgres(location, sql) : querySqlite(location, sql);
}

std::string sqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

} // namespace tolv::test
