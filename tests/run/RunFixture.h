// -*- C++ -*-
// The fixture of the tests that run tolv-run against the fixture servlet: the servlet, the .props
// naming it, a working directory, and readers of the rows it received.
#ifndef TOLV_TESTS_RUN_RUNFIXTURE_H_
#define TOLV_TESTS_RUN_RUNFIXTURE_H_

#include "FixtureServer.h"
#include "RequestParams.h"
#include "RunOptions.h"
#include "RunProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tolv::test {

// The values of an INSERT statement as texts: quotes removed and '' read as ', bare words as they
// stand.
inline std::vector<std::string> sqlValues(const std::string& statement) {
    std::vector<std::string> values;
    std::size_t at = statement.find("VALUES (");
    if (at == std::string::npos) {
        return values;
    }
    for (at += 8; at < statement.size() && statement[at] != ')'; ++at) {
        std::string value;
        const bool quoted = statement[at] == '\'';
        for (at += quoted ? 1 : 0; at < statement.size(); ++at) {
            const char c = statement[at];
            if (quoted && c == '\'' && statement.compare(at, 2, "''") == 0) {
                value += c;
                ++at;
            } else if (quoted ? c == '\'' : c == ',' || c == ')') {
                break;
            } else {
                value += c;
            }
        }
        at += quoted ? 1 : 0;
        values.push_back(value);
        if (at < statement.size() && statement[at] == ')') {
            break;
        }
    }
    return values;
}

inline std::string insertedRow(const RecordedRequest& request) {
    const Params params = paramsOf(request);
    return params.size() == 2 ? params[1].second : std::string();
}

// Every row of an insert request, in the order sent.
inline std::vector<std::string> insertedRows(const RecordedRequest& request) {
    std::vector<std::string> rows;
    for (const auto& [name, value] : paramsOf(request)) {
        if (name == "insert") {
            rows.push_back(value);
        }
    }
    return rows;
}

inline bool isEndRow(const std::vector<std::string>& values) { return values.size() == 11 && values[7] != "NULL"; }

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The number of reports in tolv-run's standard error, each a line "tolv-run: ..." that an
// exception chain may continue ("   Caused by:" and its level's line); fails on any other line.
inline std::size_t reportsIn(const std::string& err) {
    std::istringstream in(err);
    std::size_t reports = 0;
    bool levelNext = false;
    for (std::string line; std::getline(in, line);) {
        if (levelNext) {
            EXPECT_THAT(line, testing::StartsWith("   ")) << "a chain's level";
        } else if (line != "   Caused by:") {
            EXPECT_THAT(line, testing::StartsWith("tolv-run: "));
            ++reports;
        }
        levelNext = !levelNext && line == "   Caused by:";
    }
    return reports;
}

class RunFixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        props.writeProducerProps(server.url("/servlet"));
        props.writeConverterProps();
        for (const char* operation :
             {"CircularBufferProducer", "setTerminationInterval", "setBufferSize", "getStatus", "destroy"}) {
            server.answer(operation, cellReply("21"));
        }
        server.answer("insert", Behaviour::reply("inserted"));
    }

    static Behaviour cellReply(const std::string& cell) {
        return Behaviour::reply(resultSetReply({"value"}, {{cell}}));
    }

    RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        env.emplace("HEAD_PATH", props.path());
        return runTolvRun(dir, args, env);
    }

    // The rows of the insert requests, in the order sent.
    std::vector<std::vector<std::string>> insertedValues() const {
        std::vector<std::vector<std::string>> rows;
        for (const RecordedRequest& request : requestsFor(server, "insert")) {
            for (const std::string& row : insertedRows(request)) {
                rows.push_back(sqlValues(row));
            }
        }
        return rows;
    }

    // The message rows of one kind as (name, value) pairs.
    std::vector<std::pair<std::string, std::string>> messages(const std::string& kind) const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& values : insertedValues()) {
            if (values.size() == 7 && values[3] == kind) {
                found.emplace_back(values[4], values[5]);
            }
        }
        return found;
    }

    FixtureServer server;
    PropsDir props;
    WorkDir dir;
};

} // namespace tolv::test

#endif // TOLV_TESTS_RUN_RUNFIXTURE_H_
