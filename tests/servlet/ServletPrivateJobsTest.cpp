// --private-jobs: the job views show each user the jobs of their own producers' rows, an admin
// every job; without the option every user sees every job. Real tolv-servlet processes on
// 127.0.0.1 over both backends, a database of an older servlet upgraded in place.
#include "ServletUsers.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <sys/wait.h>

#include <memory>

namespace tolv::test {
namespace {

using testing::UnorderedElementsAreArray;

// alice and bob, and root with the flag admin, each with the password "<name>-pw"; a servlet
// with --users and, unless started again otherwise, --private-jobs.
class PrivateJobsTest : public ::testing::TestWithParam<Backend> {
protected:
    // The users file has to exist before start, whose arguments name it. usersLine returns its
    // line without the newline, so ":admin" can be appended to root's line and each newline is
    // added here.
    void SetUp() override {
        dir.write("users", usersLine("alice", "alice-pw", dir) + "\n" +
                               usersLine("bob", "bob-pw", dir) + "\n" +
                               usersLine("root", "root-pw", dir) + ":admin\n");
        start({"--private-jobs"});
    }
    bool onPostgres() const { return GetParam() == Backend::postgresql; }

    void start(const std::vector<std::string>& more) {
        // The old process is stopped, its exit waited for, before a new one opens the same
        // database; the rows it stored stay for the next servlet to read.
        servlet.reset();
        std::vector<std::string> arguments = {"--db", db, "--users", dir.file("users")};
        arguments.insert(arguments.end(), more.begin(), more.end());
        servlet = std::make_unique<ServletProcess>(arguments);
        // A failed ASSERT returns from start only, so a test that calls start itself still runs on
        // to its next line.
        ASSERT_TRUE(servlet->started());
    }

    // Works only for users whose password follows the "<name>-pw" rule that SetUp keeps.
    Answer getAs(const std::string& user, const std::string& path) const {
        return tolv::test::getAs(*servlet, user, user + "-pw", path);
    }

    // A producer of `user` for `table` and the job `jobId` of (h, name), with the row `insert`.
    long long publishRow(const std::string& user, const std::string& table, const std::string& name,
                         const std::string& jobId, const std::string& insert) {
        // The predicate fixes the three key values of the job, and the inserted row must carry the
        // same ones; publish builds both from the same arguments.
        const std::string predicate = "WHERE (quibDatabaseHost='h' AND quibDatabaseName='" + name +
                                      "' AND quibJobId='" + jobId + "')";
        const ParsedReply registered =
            operationAs(*servlet, user, user + "-pw", "CircularBufferProducer",
                        {{"tableName", table}, {"predicate", predicate}, {"flags", "0"},
                         {"terminationInterval", "1200000"}});
        EXPECT_FALSE(registered.isException) << registered.allMessages();
        // The id stays text for the insert that follows. A refused registration gives "" here,
        // which atoll turns into 0, and the EXPECT above has already recorded the failure.
        const std::string id = registered.first();
        const ParsedReply inserted = operationAs(*servlet, user, user + "-pw", "insert",
                                                 {{"producerId", id}, {"insert", insert}});
        // The first cell of an insert's reply is compared with 1 for the single row sent.
        EXPECT_EQ(inserted.first(), "1") << inserted.allMessages();
        return std::atoll(id.c_str());
    }

    // The job `jobId` of (h, name) as `user` stores it: a standard-info row on `hostName`, an end
    // row with `retCode` when one is given, and one message "<user> was here". The id of the
    // standard-info producer.
    long long publish(const std::string& user, const std::string& name, const std::string& jobId,
                      const std::string& hostName = "host", const std::string& retCode = "") {
        // Three column values in one string: with retCode "1" they are '1700000060','done','1',
        // without one three NULLs. A job stored with the NULLs has no end and is found by
        // state=running.
        const std::string end = retCode.empty() ? "NULL,NULL,NULL" : "'1700000060','done','" + retCode + "'";
        // Each publish registers two producers, one per table, so it leaves two issued ids behind;
        // only this first one is returned.
        const long long id = publishRow(
            user, "quibJobExOutStandardInfo", name, jobId,
            "INSERT into quibJobExOutStandardInfo VALUES ('h','" + name + "','" + jobId + "','" +
                hostName + "','/bin/job','" + user + "','1700000000'," + end + ",'1700000000')");
        // Every message carries the same time, 1700000001, so the order of two messages of one job
        // cannot come from that value.
        publishRow(user, "quibJobExOutMessage", name, jobId,
                   "INSERT into quibJobExOutMessage VALUES ('h','" + name + "','" + jobId +
                       "','comment','note','" + user + " was here','1700000001')");
        return id;
    }

    // Takes the owners of the issued ids away, as a database of a servlet from before them has
    // it (the servlet stopped).
    void forgetOwners() {
        // PostgreSQL drops an index together with the column it covers, so one statement is enough
        // here. SQLite refuses to drop an indexed column, so below the index has to go first.
        if (onPostgres()) {
            administer(db, "ALTER TABLE tolv_issued_id DROP COLUMN owner");
            return;
        }
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        // Closes the database file on leaving the function, before the test starts a servlet on it
        // again.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> file(raw, &sqlite3_close);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(file.get(),
                               "DROP INDEX tolv_issued_id_owner; "
                               "ALTER TABLE tolv_issued_id DROP COLUMN owner",
                               nullptr, nullptr, &error),
                  SQLITE_OK)
            << (error ? error : "");
        // The message is allocated by sqlite3_exec and is the caller's to free; on success it is
        // null, which sqlite3_free accepts.
        sqlite3_free(error);
    }

    // The order of these members matters: database is built from dir, and db from database.
    // Destruction runs the other way, so the servlet is stopped before its database and directory
    // go away.
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::string db = database.location();
    std::unique_ptr<ServletProcess> servlet;
};

// The job ids of a jobs list, a checks list's names or a runs list.
std::vector<std::string> fieldOf(const Json& list, const std::string& member, const std::string& field) {
    // Items keep the order of the reply. Callers compare with EXPECT_EQ where that order is part
    // of the expectation and with UnorderedElementsAreArray where it is not.
    std::vector<std::string> out;
    for (const Json& item : list[member])
        out.push_back(item[field].get<std::string>());
    return out;
}

// Three jobs from two users: alice must get a1 and a2, bob b1, and root all three. No job has an
// end row, so state=running excludes none of them, and a search for b1 comes back empty for alice
// alone.
TEST_P(PrivateJobsTest, EachUserSeesTheJobsOfTheirOwnProducersAndAnAdminSeesAll) {
    const long long alicesProducer = publish("alice", "nightly", "a1");
    publish("alice", "nightly", "a2");
    publish("bob", "backup", "b1");
    struct Case {
        const char* user;
        std::vector<std::string> jobs;
    };
    for (const Case& c : std::vector<Case>{{"alice", {"a1", "a2"}}, {"bob", {"b1"}},
                                           {"root", {"a1", "a2", "b1"}}}) {
        SCOPED_TRACE(c.user);
        const Answer jobs = getAs(c.user, "/api/v1/jobs");
        ASSERT_EQ(jobs.status, 200) << jobs.body.dump();
        EXPECT_THAT(fieldOf(jobs.body, "jobs", "jobId"), UnorderedElementsAreArray(c.jobs));
        // The text filter and the state filter keep to the same rows.
        EXPECT_THAT(fieldOf(getAs(c.user, "/api/v1/jobs?state=running&q=b1").body, "jobs", "jobId"),
                    UnorderedElementsAreArray(std::string(c.user) == "alice"
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"b1"}));
    }
    // Reads the table directly: registering the producer must have stored the name of the user who
    // sent the request beside the issued id.
    EXPECT_EQ(queryDatabase(db, "SELECT owner FROM tolv_issued_id WHERE id = " +
                                    std::to_string(alicesProducer)),
              (DatabaseRows{{std::string("alice")}}));
}

// Another user's job answers 404 with "no such job" and not 403, so the reply does not tell that
// the job exists. The same must hold for its messages, which have a path of their own.
TEST_P(PrivateJobsTest, AnotherUsersJobIsUnknownToItsDetailAndMessages) {
    publish("alice", "nightly", "a1");
    publish("bob", "backup", "b1");
    struct Case {
        const char* user;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {"alice", "/api/v1/jobs/h/nightly/a1", 200},
        {"alice", "/api/v1/jobs/h/nightly/a1/messages", 200},
        {"alice", "/api/v1/jobs/h/backup/b1", 404},
        {"alice", "/api/v1/jobs/h/backup/b1/messages", 404},
        {"bob", "/api/v1/jobs/h/nightly/a1", 404},
        {"bob", "/api/v1/jobs/h/nightly/a1/messages", 404},
        {"bob", "/api/v1/jobs/h/backup/b1/messages", 200},
        {"root", "/api/v1/jobs/h/nightly/a1", 200},
        {"root", "/api/v1/jobs/h/backup/b1/messages", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.path);
        const Answer answer = getAs(c.user, c.path);
        EXPECT_EQ(answer.status, c.status) << answer.body.dump();
        // The error text is compared only for the refused paths, as the other answers carry a job
        // or its messages.
        if (c.status == 404) {
            EXPECT_EQ(answer.body["error"], "no such job");
        }
    }
}

// Both users store a row under the same key (h, shared, 7). The rows must be separated by their
// producers' owner, since nothing in the key tells them apart.
TEST_P(PrivateJobsTest, AJobKeyBothUsersWroteToShowsEachTheirOwnRows) {
    publish("alice", "shared", "7", "alice-host");
    publish("bob", "shared", "7", "bob-host"); // newer: the newest row of the key for an admin
    struct Case {
        const char* user;
        std::string hostName;
        std::vector<std::string> messages;
    };
    // Messages are listed newest first. Both have the same time value, so root gets bob's first
    // because it was inserted later, and front() is also the expected lastMessage.
    const std::vector<Case> cases = {
        {"alice", "alice-host", {"alice was here"}},
        {"bob", "bob-host", {"bob was here"}},
        {"root", "bob-host", {"bob was here", "alice was here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const Answer job = getAs(c.user, "/api/v1/jobs/h/shared/7");
        ASSERT_EQ(job.status, 200) << job.body.dump();
        EXPECT_EQ(job.body["hostName"], c.hostName);
        EXPECT_EQ(job.body["lastMessage"]["value"], c.messages.front());
        EXPECT_EQ(fieldOf(getAs(c.user, "/api/v1/jobs/h/shared/7/messages").body, "messages", "value"),
                  c.messages);
        // The list has one entry per job key, not per row: root, who may see both rows, still gets
        // a single entry, with the host name of bob's newer row.
        EXPECT_EQ(fieldOf(getAs(c.user, "/api/v1/jobs").body, "jobs", "hostName"),
                  std::vector<std::string>{c.hostName});
    }
}

// The job ids are related by their form: 42.1 and 42.2 are steps of 42, and 42#1 is a later run of
// it. Each relation may be drawn only between rows the user can see, so the same five jobs give
// three different pictures.
TEST_P(PrivateJobsTest, ChecksRunsStepsAndLaterRunsAreThoseOfTheUsersOwnRows) {
    publish("alice", "nightly", "42", "alice-host", "1"); // failed
    publish("alice", "nightly", "42.1", "alice-host", "0");
    publish("bob", "nightly", "42#1", "bob-host"); // a later run of 42, but bob's
    publish("bob", "nightly", "42.2", "bob-host", "0");
    publish("bob", "backup", "b1");
    struct Case {
        const char* user;
        std::vector<std::string> names;
        // Newest first, so the front is also the expected lastRun of the check. Bob stored 42#1
        // before 42.2, which gives 42.2, 42#1.
        std::vector<std::string> nightlyRuns;
        std::vector<std::string> steps;
        // Null where the user sees no later run of job 42.
        Json laterRun;
        // The HTTP status expected for the runs and the check of the name backup, not a number of
        // runs. Alice has no row of that name and gets 404.
        int backupRuns;
    };
    // A step is no run of the name where its job is among the user's rows: bob's 42.2 is a run of
    // his, as 42 is alice's.
    const std::vector<Case> cases = {
        {"alice", {"nightly"}, {"42"}, {"42.1"}, nullptr, 404},
        {"bob", {"backup", "nightly"}, {"42.2", "42#1"}, {"42.2"}, nullptr, 200},
        {"root", {"backup", "nightly"}, {"42#1", "42"}, {"42.1", "42.2"}, "42#1", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const Answer checks = getAs(c.user, "/api/v1/checks");
        ASSERT_EQ(checks.status, 200) << checks.body.dump();
        EXPECT_EQ(fieldOf(checks.body, "checks", "name"), c.names);
        const Answer runs = getAs(c.user, "/api/v1/names/h/nightly/runs");
        ASSERT_EQ(runs.status, 200) << runs.body.dump();
        EXPECT_EQ(fieldOf(runs.body, "runs", "jobId"), c.nightlyRuns);
        const Answer check = getAs(c.user, "/api/v1/checks/h/nightly");
        ASSERT_EQ(check.status, 200) << check.body.dump();
        EXPECT_EQ(check.body["lastRun"]["jobId"], c.nightlyRuns.front());
        EXPECT_EQ(getAs(c.user, "/api/v1/names/h/backup/runs").status, c.backupRuns);
        EXPECT_EQ(getAs(c.user, "/api/v1/checks/h/backup").status, c.backupRuns);
        // Alerts tell of every user's jobs, output lines included: an admin's only.
        EXPECT_EQ(getAs(c.user, "/api/v1/alerts").status, std::string(c.user) == "root" ? 200 : 403);
        // The detail of job 42 is asked only for alice and root, as bob has stored no row of 42
        // itself.
        if (std::string(c.user) != "bob") {
            const Answer job = getAs(c.user, "/api/v1/jobs/h/nightly/42");
            ASSERT_EQ(job.status, 200) << job.body.dump();
            EXPECT_EQ(fieldOf(job.body, "steps", "jobId"), c.steps);
            // Alice must get null although 42#1 is in the database, since its row is bob's; root
            // gets "42#1".
            EXPECT_EQ(job.body["laterRun"], c.laterRun);
        }
    }
}

// Replaces the servlet of SetUp by one with --users alone. Users still log in, but rows are not
// divided by owner, and alerts answer 200 for each of them instead of for the admin only.
TEST_P(PrivateJobsTest, WithoutTheOptionEveryUserSeesEveryJob) {
    start({});
    publish("alice", "nightly", "a1");
    publish("bob", "backup", "b1");
    for (const char* user : {"alice", "bob", "root"}) {
        SCOPED_TRACE(user);
        EXPECT_THAT(fieldOf(getAs(user, "/api/v1/jobs").body, "jobs", "jobId"),
                    UnorderedElementsAreArray({"a1", "b1"}));
        EXPECT_EQ(getAs(user, "/api/v1/jobs/h/backup/b1").status, 200);
        EXPECT_EQ(getAs(user, "/api/v1/jobs/h/nightly/a1/messages").status, 200);
        EXPECT_EQ(fieldOf(getAs(user, "/api/v1/checks").body, "checks", "name"),
                  (std::vector<std::string>{"backup", "nightly"}));
        EXPECT_EQ(getAs(user, "/api/v1/alerts").status, 200);
    }
}

// Stores a job, takes the owners away with the servlet stopped, then starts a servlet that has to
// add the column and its index again. The steps must stay in this order, as the upgrade happens at
// the start.
TEST_P(PrivateJobsTest, AnOlderDatabaseGetsOwnersAndItsJobsAreTheAdminsOnly) {
    start({});
    publish("alice", "nightly", "old");
    servlet.reset();
    forgetOwners(); // as a servlet from before owners were kept left it
    start({"--private-jobs"});
    // Both ids of the one publish above, its standard-info and its message producer, must have
    // come through the upgrade without an owner.
    EXPECT_EQ(queryDatabase(db, "SELECT count(*) FROM tolv_issued_id WHERE owner IS NULL"),
              (DatabaseRows{{std::string("2")}}));
    // Each backend lists its indexes in a catalog of its own; either way exactly one index of this
    // name must exist after the upgrade.
    EXPECT_EQ(queryDatabase(db, onPostgres()
                                    ? "SELECT count(*) FROM pg_indexes WHERE indexname = "
                                      "'tolv_issued_id_owner'"
                                    : "SELECT count(*) FROM sqlite_master WHERE name = "
                                      "'tolv_issued_id_owner'"),
              (DatabaseRows{{std::string("1")}}));
    // Registered after the upgrade, so this job has an owner again and serves as the contrast to
    // the old one.
    publish("alice", "nightly", "new");
    struct Case {
        const char* user;
        std::vector<std::string> jobs;
        // The HTTP status of the old job's detail.
        int oldJob;
    };
    // Alice stored the old job herself, yet gets 404 for it: with no owner recorded it matches no
    // user, and only root sees both.
    for (const Case& c : std::vector<Case>{{"alice", {"new"}, 404}, {"root", {"new", "old"}, 200}}) {
        SCOPED_TRACE(c.user);
        EXPECT_THAT(fieldOf(getAs(c.user, "/api/v1/jobs").body, "jobs", "jobId"),
                    UnorderedElementsAreArray(c.jobs));
        EXPECT_EQ(getAs(c.user, "/api/v1/jobs/h/nightly/old").status, c.oldJob);
    }
}

// Runs each TEST_P above once per backend in allBackends.
INSTANTIATE_TEST_SUITE_P(Stores, PrivateJobsTest, ::testing::ValuesIn(allBackends), backendName);

// Runs the program directly, with no server to wait for: --version makes it end by itself. Without
// --users the exit status must be 2 even so, which shows that the options are checked despite
// --version.
TEST(PrivateJobsOption, NeedsUsers) {
    WorkDir dir;
    const std::string servlet = std::string(TOLV_SERVLET_PATH) + " --db " + dir.file("x.db");
    struct Case {
        std::string arguments;
        int status;
    };
    // Written before the loop because the second case names it. An empty users file is enough for
    // the option to be accepted.
    dir.write("users", "");
    for (const Case& c : std::vector<Case>{{" --private-jobs --version", 2},
                                           {" --private-jobs --users " + dir.file("users") + " --version", 0}}) {
        SCOPED_TRACE(c.arguments);
        // std::system returns a wait status, not the exit code, so it is taken apart with
        // WIFEXITED and WEXITSTATUS below.
        const int status = std::system((servlet + c.arguments + " >/dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

} // namespace
} // namespace tolv::test
