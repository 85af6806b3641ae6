// -*- C++ -*-
// The stores a servlet test runs against: a SQLite file, or a database of its own on the test
// run's PostgreSQL server.
//
// PostgreSQL in tests: ctest starts one throwaway server per run (the fixture "postgres", made by
// scripts/pg-throwaway, which records its connection string in the build tree; the server itself
// lives in a private directory of its own under /tmp). A test executable whose cases need it is
// added with `POSTGRES_CASES "<gtest filter>"` (those cases require the fixture, the others do
// not, so a server that cannot start leaves the SQLite cases running), or, when every case does,
// with `PROPERTIES FIXTURES_REQUIRED postgres`. A test gets a fresh database on it from
// TestDatabase(Backend::postgresql, dir): location() is the connection string to give
// tolv-servlet's --db. Run every storage test over both backends:
//   INSTANTIATE_TEST_SUITE_P(Stores, MyTest, ::testing::ValuesIn(allBackends), backendName);
// A test that stops the database server starts a server of its own with PostgresServer.
#ifndef TOLV_TESTS_SERVLET_TESTDATABASE_H_
#define TOLV_TESTS_SERVLET_TESTDATABASE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolv::test {

enum class Backend { sqlite, postgresql };
extern const std::vector<Backend> allBackends;
// "SQLite" or "PostgreSQL", as a name for parameterised tests.
std::string backendName(const ::testing::TestParamInfo<Backend>& info);

using DatabaseRows = std::vector<std::vector<std::optional<std::string>>>;

// A database for one test: `dir`/servlet.db, or a new database on the run's PostgreSQL server,
// dropped (with whatever is still connected to it) afterwards.
class TestDatabase {
public:
    TestDatabase(Backend backend, const std::string& dir);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    Backend backend() const { return backend_; }
    const std::string& location() const { return location_; }

private:
    Backend backend_;
    std::string name_;
    std::string location_;
};

// A PostgreSQL server of its own in `dir` (a copy of the template data directory), stopped and
// removed afterwards.
class PostgresServer {
public:
    explicit PostgresServer(const std::string& dir);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    const std::string& conninfo() const { return conninfo_; }
    // Stops the server, keeping its data; starts it again.
    void halt();
    void resume();

private:
    std::string dir_;
    std::string conninfo_;
};

// Runs `sql` on the database at `location` (a SQLite file, read-only, or a PostgreSQL
// connection string) and returns the rows as texts (NULL as std::nullopt).
DatabaseRows queryDatabase(const std::string& location, const std::string& sql);

// `text` as an SQL string literal: in single quotes, each quote doubled.
std::string sqlLiteral(const std::string& text);

// Runs the servlet's own kind of SQL text with full rights on a PostgreSQL database.
void administer(const std::string& conninfo, const std::string& sql);

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_TESTDATABASE_H_
