// -*- C++ -*-
// The fixture of the tests of tolv-servlet as a process over HTTP on each backend: a servlet on a
// database of its own, calls of its operations, a look into the database.
#ifndef TOLV_TESTS_SERVLET_SERVLETSTORESFIXTURE_H_
#define TOLV_TESTS_SERVLET_SERVLETSTORESFIXTURE_H_

#include "ServletProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tolv::test {

using Rows = std::vector<std::vector<std::string>>;

// Every test of this suite runs on each backend.
class ServletTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { ASSERT_TRUE(servlet->started()); }
    bool onPostgres() const { return GetParam() == Backend::postgresql; }

    ParsedReply op(const std::string& operation, const Params& params) {
        return call(*servlet, operation, params).parsed();
    }
    ParsedReply op(const std::string& operation, long long id) {
        return op(operation, {{"producerId", std::to_string(id)}});
    }
    void restart() {
        servlet.reset();
        servlet = std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
        ASSERT_TRUE(servlet->started());
    }
    // The value column of a producer's rows, oldest first (rowid: the order of storing).
    std::vector<std::string> storedValues(long long id) {
        std::vector<std::string> values;
        for (const auto& row :
             queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                   std::to_string(id) + " ORDER BY rowid")) {
            values.push_back(row[0].value_or("NULL"));
        }
        return values;
    }
    std::string count(const std::string& sql) {
        return queryDatabase(db, sql).at(0).at(0).value_or("");
    }
    // How many tables named `name` (in any case) the database holds.
    std::string tableCount(const std::string& name) {
        return count(onPostgres()
                         ? "SELECT count(*) FROM pg_tables WHERE tablename = lower('" + name + "')"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                               name + "' COLLATE NOCASE");
    }

    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::string db = database.location();
    std::unique_ptr<ServletProcess> servlet =
        std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
};

// The value of column `name` in the reply's first row.
inline std::string column(const ParsedReply& reply, const std::string& name) {
    for (std::size_t i = 0; i < reply.columns.size(); ++i) {
        if (reply.columns[i] == name && !reply.rows.empty())
            return reply.rows[0].at(i);
    }
    return "(no column " + name + ")";
}

// The exit status of tolv-servlet run with `arguments` (a shell word list).
inline int exitStatus(const std::string& arguments) {
    const int status = std::system(
        (std::string(TOLV_SERVLET_PATH) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tolv::test

#endif // TOLV_TESTS_SERVLET_SERVLETSTORESFIXTURE_H_
