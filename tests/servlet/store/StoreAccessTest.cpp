// Who may do what in the store: producers and tables belong to their users,
// the right to declare tables, and the quotas. In-process, on each backend.
#include "JobProcess.h" // WorkDir
#include "sqlite/Sqlite.h"
#include "Backends.h"
#include "store/Store.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace vrk::servlet {
namespace {

// The second member is the right to declare tables. Bob lacks it here, so a test that wants him
// refused for ownership alone builds a bob who has it.
const Caller alice{"alice", true};
const Caller bob{"bob", false};
const Caller nobody{"", true}; // users off

const std::string table = "quibJobExOutMessage";
const std::string predicate = "WHERE (quibJobId='7')";

std::string row(int n) {
    return "INSERT into quibJobExOutMessage VALUES ('h','d','7','k','n','" + std::to_string(n) +
           "','t')";
}

// A predicate on the job id of `bytes` bytes (more than 20).
std::string longPredicate(std::size_t bytes) {
    // The fixed text takes 18 bytes before the sevens and 2 after them, so 4097 bytes need 4077
    // sevens. Below 20 the unsigned subtraction would wrap round to a huge count.
    return "WHERE (quibJobId='" + std::string(bytes - 20, '7') + "')";
}

std::vector<TableDeclaration> shippedTable() {
    TableDeclaration declaration;
    declaration.name = table;
    for (const char* column : {"quibDatabaseHost", "quibDatabaseName", "quibJobId", "kind", "name",
                               "value", "updateTime"})
        declaration.columns.push_back({column, "TEXT"});
    return {declaration};
}

// The refusal `action` meets: "403 ..." for AccessDenied, "400 ..." for
// another ServletError (or only its innermost message), "" when it succeeds.
std::string outcome(const std::function<void()>& action, bool innermost = false) {
    // Handlers are tried in order, so AccessDenied has to stand ahead of ServletError, or a denial
    // would be reported as 400. An exception of another kind passes through and fails the test.
    try {
        action();
        return "";
    } catch (const AccessDenied& e) {
        return innermost ? e.levels().back().message : std::string("403 ") + e.what();
    } catch (const ServletError& e) {
        return innermost ? e.levels().back().message : std::string("400 ") + e.what();
    }
}

using tolv::test::Backend;

class AccessTest : public ::testing::TestWithParam<Backend> {
protected:
    // A second call in the same test opens the same database again, which is how the tests play a
    // restart. The quotas come from the argument, so a test that lowers them has to pass them
    // again.
    std::unique_ptr<Store> open(Quotas quotas = Quotas()) {
        return std::make_unique<Store>(openBackend(database.location()), shippedTable(), QueryLimits(), quotas);
    }

    // Makes every table but `spared` look unused since the epoch (the store closed).
    void ageTablesBut(const std::string& spared) {
        // The two catalogues differ: PostgreSQL's has last_used and is matched by the name in
        // lower case, SQLite's has lastUsed and is matched by the name as given. If the case did
        // not match, the spared table would be aged along with the others.
        if (GetParam() == Backend::postgresql) {
            tolv::test::administer(database.location(), "UPDATE tolv_table SET last_used = 0 "
                                                        "WHERE name <> '" + toLower(spared) + "'");
            return;
        }
        const Connection db = openConnection(database.location(), SQLITE_OPEN_READWRITE);
        Statement age(db.get(), "UPDATE tolv_table SET lastUsed = 0 WHERE name <> ?1");
        age.bind(1, spared).run();
    }

    // Members are built in this order and destroyed in reverse. The database takes its path from
    // dir, so dir has to come first and outlive it.
    tolv::test::WorkDir dir;
    tolv::test::TestDatabase database{GetParam(), dir.path()};
};

TEST_P(AccessTest, AProducerAnswersOnlyToTheUserWhoRegisteredIt) {
    auto store = open();
    const long long id = store->registerProducer(alice, table, predicate, 0, 60000, "");
    for (int i = 0; i < 50; ++i)
        store->insert(alice, id, {row(i)});

    using Operation = std::function<void(const Caller&)>;
    // The arguments would leave a trace if a call got through: a 51st row, or a buffer size or
    // interval of 1. destroy stands last, because once it went through, the calls after it would
    // fail for another reason.
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"insert", [&](const Caller& c) { store->insert(c, id, {row(99)}); }},
        {"execute", [&](const Caller& c) { store->execute(c, id, "SELECT 1"); }},
        {"getStatus", [&](const Caller& c) { store->status(c, id); }},
        {"getBufferSize", [&](const Caller& c) { store->bufferSize(c, id); }},
        {"setBufferSize", [&](const Caller& c) { store->setBufferSize(c, id, 1); }},
        {"setTerminationInterval", [&](const Caller& c) { store->setTerminationInterval(c, id, 1); }},
        {"destroy", [&](const Caller& c) { store->destroy(c, id); }},
    };
    for (const auto& [name, operation] : operations) {
        for (const Caller& other : {bob, nobody}) {
            SCOPED_TRACE(std::string(name) + " by " + (other.user.empty() ? "no user" : other.user));
            // With a start of 0, rfind can match at the beginning only, so a result of 0 means
            // that the refusal starts with this text; what follows is not compared.
            EXPECT_EQ(outcome([&] { operation(other); }).rfind("403 producer ", 0), 0u);
        }
    }
    // Nothing of the victim's changed: its rows, its buffer, its lease.
    const ResultTable status = store->status(alice, id);
    // A refused call that still took effect would show in these cells: the buffer size or the
    // interval would read 1 and the count of rows would differ from 50. After a destroy, status
    // itself would fail.
    EXPECT_EQ(status.rows.at(0).at(6), "100"); // bufferSize
    EXPECT_EQ(status.rows.at(0).at(7), "50");  // rowsStored
    EXPECT_EQ(status.rows.at(0).at(5), "60000");
    EXPECT_EQ(outcome([&] { store->destroy(alice, id); }), "");
}

TEST_P(AccessTest, OwnersOfProducersAndTablesOutliveARestart) {
    long long id = 0;
    {
        auto store = open();
        id = store->registerProducer(alice, "aliceTable", "", 0, 60000, "v TEXT");
    }
    auto store = open();
    EXPECT_EQ(outcome([&] { store->status(bob, id); }).rfind("403 ", 0), 0u);
    EXPECT_EQ(outcome([&] { store->status(alice, id); }), "");
    // This bob has the right to declare, and the empty column list asks for no declaration, so the
    // refusal can come from the table's owner alone.
    EXPECT_EQ(outcome([&] { store->registerProducer(Caller{"bob", true}, "aliceTable", "", 0,
                                                    60000, ""); }),
              "403 table aliceTable belongs to user alice, not to bob");
}

TEST_P(AccessTest, OnlyUsersWithTheDeclareFlagDeclareAndTheirTablesStayTheirs) {
    auto store = open();
    // The column list decides what is asked: "v TEXT" is a declaration, which bob may not make,
    // while an empty list names a table that has to exist already. The 400 of the second call
    // shows that the refused declaration left no table behind.
    EXPECT_EQ(outcome([&] { store->registerProducer(bob, "bobs", "", 0, 60000, "v TEXT"); }),
              "403 user bob may not declare tables (bobs is not declared)");
    EXPECT_EQ(outcome([&] { store->registerProducer(bob, "bobs", "", 0, 60000, ""); }).rfind("400 ", 0),
              0u); // still unknown
    EXPECT_EQ(outcome([&] { store->registerProducer(alice, "alices", "", 0, 60000, "v TEXT"); }),
              "");
    EXPECT_EQ(outcome([&] { store->registerProducer(bob, "alices", "", 0, 60000, ""); }),
              "403 table alices belongs to user alice, not to bob");
    EXPECT_EQ(outcome([&] { store->registerProducer(alice, "alices", "", 0, 60000, ""); }), "");
    // The operator's tables are open to every user.
    EXPECT_EQ(outcome([&] { store->registerProducer(bob, table, predicate, 0, 60000, ""); }), "");
}

TEST_P(AccessTest, QuotasRefuseAtTheirEdgesAndSaySo) {
    Quotas quotas;
    quotas.maxProducers = 5;
    quotas.maxProducersPerUser = 3;
    auto store = open(quotas);
    const long long id = store->registerProducer(alice, table, predicate, 0, 60000, "");

    // 30 days are 2592000000 ms, past the 2147483647 of a 32-bit int, so the LL on the first
    // factor is what keeps the product from overflowing.
    const long long maxInterval = 30LL * 24 * 60 * 60 * 1000;
    // Each bound is tried from both sides where it can be set directly: the bound itself passes,
    // one more is refused. The largest long long is here because adding anything to it would
    // overflow. The three refused registrations must leave no producer behind, or the counts below
    // would be reached too early.
    const std::vector<std::pair<std::function<void()>, std::string>> edges = {
        {[&] { store->setTerminationInterval(alice, id, maxInterval); }, ""},
        {[&] { store->setTerminationInterval(alice, id, maxInterval + 1); },
         "400 terminationInterval may be at most 2592000000 ms (30 days)"},
        {[&] { store->setTerminationInterval(alice, id, 9223372036854775807LL); },
         "400 terminationInterval may be at most 2592000000 ms (30 days)"},
        {[&] { store->registerProducer(alice, table, predicate, 0, maxInterval + 1, ""); },
         "400 terminationInterval may be at most 2592000000 ms (30 days)"},
        {[&] { store->setBufferSize(alice, id, 1000000); }, ""},
        {[&] { store->setBufferSize(alice, id, 1000001); },
         "400 bufferSize may be at most 1000000 rows"},
        {[&] { store->registerProducer(alice, table, longPredicate(4097), 0, 60000, ""); },
         "400 the predicate holds 4097 bytes, more than the 4096 a predicate may hold"},
        {[&] { store->registerProducer(alice, table, longPredicate(500000), 0, 60000, ""); },
         "400 the predicate holds 500000 bytes, more than the 4096 a predicate may hold"},
    };
    for (const auto& [action, expected] : edges) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(outcome(action), expected);
    }

    const auto registerFor = [&](const Caller& caller) {
        return outcome([&] { store->registerProducer(caller, table, predicate, 0, 60000, ""); });
    };
    // With the producer from the top of the test, these two give alice 3, and her next is refused
    // though the servlet has room for 2 more. Bob's is the 4th and the caller without a user holds
    // the 5th, so bob, with one of his 3, meets the servlet's bound instead. Destroying one of
    // alice's makes room under both.
    EXPECT_EQ(registerFor(alice), "");
    EXPECT_EQ(registerFor(alice), "");
    EXPECT_EQ(registerFor(alice),
              "400 too many active producers: user alice has 3, the most one user may have");
    EXPECT_EQ(registerFor(bob), "");
    EXPECT_EQ(registerFor(nobody), ""); // no per-user bound without users: 5 in all now
    EXPECT_EQ(registerFor(bob), "400 too many active producers: the servlet keeps at most 5; "
                                "destroy producers no longer in use");
    store->destroy(alice, id);
    EXPECT_EQ(registerFor(alice), "");
}

TEST_P(AccessTest, ThePredicatesAndTableNamesOfProducersHaveAByteBudget) {
    Quotas quotas;
    // The table's name has 19 bytes, so the budget is 3 * 4115 = 12345 bytes, exactly three
    // producers with the longest predicate. The third has to fit, as the budget itself may be
    // reached.
    quotas.maxProducerBytes = 3 * (4096 + table.size());
    auto store = open(quotas);
    const auto registerWith = [&](std::size_t bytes) {
        return outcome([&] { store->registerProducer(alice, table, longPredicate(bytes), 0, 60000, ""); });
    };
    // Predicates at their bound, until the budget is spent: refused then, on either backend.
    EXPECT_EQ(registerWith(4096), "");
    EXPECT_EQ(registerWith(4096), "");
    const long long third = store->registerProducer(alice, table, longPredicate(4096), 0, 60000, "");
    EXPECT_EQ(registerWith(4096).rfind("400 too many active producers: their predicates and table "
                                       "names would hold more than ",
                                       0),
              0u);
    EXPECT_EQ(registerWith(100).rfind("400 too many active producers", 0), 0u);
    // A destroyed producer's bytes are free again; the budget outlives a restart.
    store->destroy(alice, third);
    // The destroyed producer gave back 4115 bytes, just what this one takes. The budget is then
    // full again, so after reopening even 30 + 19 bytes are too many.
    EXPECT_EQ(registerWith(4096), "");
    // The new store is built before the assignment destroys the old one, so for a moment both have
    // the database open.
    store = open(quotas);
    EXPECT_EQ(registerWith(30).rfind("400 too many active producers", 0), 0u);
}

TEST_P(AccessTest, EmptyTablesOfUsersUnusedFor30DaysAreDroppedWhenTheStoreOpens) {
    const Caller carol{"carol", true};
    {
        auto store = open();
        const auto declare = [&](const std::string& name) {
            return store->registerProducer(alice, name, "", 0, 600000, "v TEXT");
        };
        // Once aged, this table is empty, has no producer and is long unused, and it takes all
        // three to be dropped. The others miss one each: withRows holds a row, stillActive has a
        // producer whose 600000 ms outlast the test, and recent keeps its date of use.
        store->destroy(alice, declare("emptyGone"));
        const long long withRows = declare("withRows");
        store->insert(alice, withRows, {"INSERT into withRows VALUES ('kept')"});
        store->destroy(alice, withRows);
        declare("stillActive");
        store->destroy(alice, declare("recent"));
    }
    // The dropping happens as the next store opens, so the dates have to change between the two
    // stores.
    ageTablesBut("recent");
    auto store = open();
    const auto registered = [&](const std::string& name) {
        return outcome([&] { store->registerProducer(alice, name, "", 0, 600000, ""); });
    };
    EXPECT_EQ(registered("emptyGone").rfind("400 ", 0), 0u); // no such table any more
    for (const char* kept : {"withRows", "stillActive", "recent"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(registered(kept), "");
    }
    // The operator's tables stay, rows or not; the dropped name is free again.
    EXPECT_EQ(outcome([&] { store->registerProducer(alice, table, predicate, 0, 600000, ""); }),
              "");
    EXPECT_EQ(outcome([&] { store->registerProducer(carol, "emptyGone", "", 0, 600000, "n INTEGER"); }),
              "");
}

TEST_P(AccessTest, TheOperatorsDeclarationsWinOverTablesOfUsers) {
    {
        auto store = open();
        const auto declare = [&](const std::string& name) {
            return store->registerProducer(alice, name, "", 0, 600000, "v TEXT");
        };
        // The operator's declaration replaces empty tables but sets aside those with rows, so
        // there are two of each. sameColumns agrees with the declaration it will meet, taken does
        // not.
        store->destroy(alice, declare("sameColumns"));
        store->destroy(alice, declare("taken"));
        const long long busy = declare("busy");
        store->insert(alice, busy, {"INSERT into busy VALUES ('kept')"});
        // With users off, a registration's table has no owner.
        const long long open = store->registerProducer(nobody, "open", "", 0, 600000, "v TEXT");
        store->insert(nobody, open, {"INSERT into open VALUES ('kept too')"});
    }
    const auto declaration = [](const std::string& name, const std::string& column,
                                const std::string& type) {
        TableDeclaration table;
        table.name = name;
        table.columns.push_back({column, type});
        return table;
    };
    std::vector<TableDeclaration> operators = shippedTable();
    operators.push_back(declaration("sameColumns", "v", "TEXT"));
    operators.push_back(declaration("taken", "n", "INTEGER"));
    {
        Store store(openBackend(database.location()), operators, QueryLimits());
        for (const char* table : {"sameColumns", "taken"}) {
            SCOPED_TRACE(table);
            // Bob may not declare and owns neither table, so he gets in only because alice's
            // tables have become the operator's.
            EXPECT_EQ(outcome([&] { store.registerProducer(bob, table, "", 0, 600000, ""); }), "");
        }
        const long long id = store.registerProducer(bob, "taken", "", 0, 600000, "");
        EXPECT_EQ(store.insert(bob, id, {"INSERT into taken VALUES (5)"}), 1u);
    }
    // A squatter's table with rows is renamed aside, with its rows and a line saying so; the
    // operator's takes the name.
    operators.push_back(declaration("busy", "n", "INTEGER"));
    operators.push_back(declaration("open", "n", "INTEGER"));
    // The renaming is reported while the store opens, so the capture has to begin before the
    // constructor.
    testing::internal::CaptureStderr();
    Store store(openBackend(database.location()), operators, QueryLimits());
    const std::string said = testing::internal::GetCapturedStderr();
    struct Squatted {
        std::string name, row, owner;
    };
    for (const auto& [name, row, owner] :
         std::vector<Squatted>{{"busy", "kept", " of user alice"}, {"open", "kept too", ""}}) {
        SCOPED_TRACE(name);
        const long long id = store.registerProducer(bob, name, "", 0, 600000, "");
        EXPECT_EQ(store.insert(bob, id, {"INSERT into " + name + " VALUES (5)"}), 1u);
        // The store picks the new name, so the test looks it up in the catalogue. lower() lets the
        // pattern match whether or not the backend keeps the case of "_squatted_". ASSERT is
        // needed because row 0 is read next.
        const ResultTable aside = store.read(
            "SELECT name FROM tolv_table WHERE lower(name) LIKE $1", {name + "_squatted_%"});
        ASSERT_EQ(aside.rows.size(), 1u);
        const std::string renamed = aside.rows[0][0].value_or("");
        EXPECT_EQ(store.read("SELECT v FROM " + renamed, {}).rows.at(0).at(0), row);
        EXPECT_EQ(store.read("SELECT n FROM " + name, {}).rows.at(0).at(0), "5");
        // For busy the line begins "table busy (v TEXT) of user alice is renamed"; open was
        // registered with users off and has no owner part. Both lines are in the same output,
        // hence find and not equality.
        EXPECT_NE(said.find("tolv-servlet: table " + name + " (v TEXT)" + owner + " is renamed " +
                            renamed + ": the declaration of " + name +
                            " (n INTEGER) takes its name\n"),
                  std::string::npos)
            << said;
    }
}

TEST_P(AccessTest, ExecuteReadsTheOperatorsTablesAndTheCallersOwnAndListsShowOwnProducers) {
    auto store = open();
    const Caller carol{"carol", true};
    const long long aliceShared = store->registerProducer(alice, table, predicate, 0, 60000, "");
    store->insert(alice, aliceShared, {row(1)});
    const long long aliceOwn = store->registerProducer(alice, "aliceRows", "", 0, 60000, "v TEXT");
    store->insert(alice, aliceOwn, {"INSERT into aliceRows VALUES ('alice only')"});
    const long long carolOwn = store->registerProducer(carol, "carolRows", "", 0, 60000, "v TEXT");
    const long long bobShared = store->registerProducer(bob, table, predicate, 0, 60000, "");

    // Client queries on PostgreSQL run as one reader role for every user:
    // it reads the operator's tables only.
    const bool ownReadable = GetParam() == Backend::sqlite;
    struct Case {
        const Caller* caller;
        long long producer;
        std::string select;
        bool readable;
    };
    // Bob reaches for alice's rows directly, from a subquery and through a UNION, since looking at
    // the outer FROM alone would miss the subquery. The store's own tolv_producer is closed to him
    // as well. Carol owns a table herself, which must not open alice's to her.
    const std::vector<Case> cases = {
        {&alice, aliceShared, "SELECT count(*) FROM " + table, true},
        {&bob, bobShared, "SELECT count(*) FROM " + table, true},
        {&alice, aliceOwn, "SELECT v FROM aliceRows", ownReadable},
        {&carol, carolOwn, "SELECT v FROM aliceRows", false},
        {&carol, carolOwn, "SELECT v FROM carolRows", ownReadable},
        {&bob, bobShared, "SELECT * FROM aliceRows", false},
        {&bob, bobShared, "SELECT (SELECT v FROM aliceRows) FROM " + table, false},
        {&bob, bobShared, "SELECT v FROM carolRows UNION SELECT v FROM aliceRows", false},
        {&bob, bobShared, "SELECT predicate FROM tolv_producer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller->user + ": " + c.select);
        const std::string refusal = outcome([&] { store->execute(*c.caller, c.producer, c.select); });
        EXPECT_EQ(refusal.empty(), c.readable) << refusal;
    }

    const auto listed = [&](const std::optional<std::string>& owner) {
        std::set<long long> ids;
        for (const ProducerSummary& p : store->producers(-1, 100, owner))
            ids.insert(p.id);
        return ids;
    };
    EXPECT_EQ(listed("alice"), (std::set<long long>{aliceShared, aliceOwn}));
    EXPECT_EQ(listed("bob"), (std::set<long long>{bobShared}));
    EXPECT_EQ(listed("mallory"), (std::set<long long>{}));
    EXPECT_EQ(listed(std::nullopt), (std::set<long long>{aliceShared, aliceOwn, carolOwn, bobShared}));
    EXPECT_EQ(store->producers(-1, 1, "alice").size(), 1u); // the bound counts the owner's only
}

// The innermost message of the refusal `action` meets, "" when it succeeds.
std::string innermost(const std::function<void()>& action) {
    return outcome(action, true);
}

// A row of the shipped table whose values hold 6 + `bytes` bytes.
std::string rowOf(std::size_t bytes) {
    // The values h, d, 7, k, n and t are the 6 bytes, so rowOf(94) is a row of 100 bytes and
    // rowOf(0) one of 6. The quotes and the rest of the statement do not count.
    return "INSERT into quibJobExOutMessage VALUES ('h','d','7','k','n','" +
           std::string(bytes, 'v') + "','t')";
}

TEST_P(AccessTest, RowsHaveAByteBoundAndTheRowsOfAProducerAndOfAUserABudget) {
    Quotas quotas;
    quotas.maxRowBytesPerProducer = 1000;
    quotas.maxRowBytesPerUser = 1500;
    auto store = open(quotas);
    const long long first = store->registerProducer(alice, table, predicate, 0, 600000, "");
    const long long second = store->registerProducer(alice, table, predicate, 0, 600000, "");
    const long long usersOff = store->registerProducer(nobody, table, predicate, 0, 600000, "");
    const std::string producerFull =
        "the rows would hold more than 1000 bytes, the most the producer's rows may hold; lower "
        "the buffer size or destroy producers";
    const std::string userFull = "the rows would hold more than 1500 bytes, the most user alice's "
                                 "producers' rows may hold; lower the buffer size or destroy "
                                 "producers";
    // The steps build on the rows of earlier ones, so their order matters. For second, 500 + 500
    // bytes reach the budget of 1000 and 6 more are refused. A buffer of 1 row then keeps 500
    // bytes, and two rows of 100 push that row out and leave 100. The wider buffer at the end lets
    // later rows stay beside it.
    const std::vector<std::pair<std::function<void()>, std::string>> steps = {
        {[&] { store->insert(alice, first, {rowOf(65536 - 6)}); }, ""}, // past the producer's budget
        {[&] { store->insert(alice, first, {rowOf(65536 - 5)}); },
         "the row holds 65537 bytes, more than the 65536 a row may hold"},
        {[&] { store->insert(nobody, usersOff, {rowOf(994)}); }, ""},        // 1000 bytes
        {[&] { store->insert(nobody, usersOff, {rowOf(0)}); }, producerFull}, // 1006
        {[&] { store->insert(alice, second, {rowOf(494), rowOf(494)}); }, ""}, // 1000
        {[&] { store->insert(alice, second, {rowOf(0)}); }, producerFull},
        {[&] { store->setBufferSize(alice, second, 1); }, ""}, // 500 kept
        {[&] { store->insert(alice, second, {rowOf(94), rowOf(94)}); }, ""}, // 100 kept
        {[&] { store->setBufferSize(alice, second, 100); }, ""},
    };
    // The empty string listed for the first step is not used. Its row has 65536 bytes, the most
    // one row may hold, so it passes that bound and meets the producer's budget; the loop
    // therefore starts at 1.
    EXPECT_EQ(innermost(steps[0].first), producerFull);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(innermost(steps[i].first), steps[i].second);
    }
    // Alice's two producers keep 100 bytes; the first may take 1000, the user 1400 more.
    EXPECT_EQ(innermost([&] { store->insert(alice, first, {rowOf(994)}); }), "");
    // This takes second from 100 to 500 bytes and the user from 1100 to 1500, exactly the bound.
    // Six more would leave the producer at 506 of its 1000, so the next refusal has to name the
    // user.
    EXPECT_EQ(innermost([&] { store->insert(alice, second, {rowOf(394)}); }), "");
    EXPECT_EQ(innermost([&] { store->insert(alice, second, {rowOf(0)}); }), userFull);
    EXPECT_EQ(store->status(alice, second).rows.at(0).at(7), "2"); // the refused row is not kept
    // The budgets outlive a restart, and a destroyed producer's rows count no more.
    store = open(quotas);
    EXPECT_EQ(innermost([&] { store->insert(alice, second, {rowOf(0)}); }), userFull);
    // This gives back 1000 bytes and leaves the user at 500, so the row refused a moment ago now
    // fits.
    store->destroy(alice, first);
    EXPECT_EQ(innermost([&] { store->insert(alice, second, {rowOf(0)}); }), "");
}

TEST_P(AccessTest, ConcurrentInsertsOfOneUserStayWithinTheUsersBudget) {
    Quotas quotas;
    // Six producers with 30 tries each offer 180 rows of 100 bytes, 18000 against 5000, so the
    // budget runs out however the threads interleave. A producer's 30 rows also stay below the
    // buffer size of 100 seen in the first test, so no row is pushed out to make room for another.
    quotas.maxRowBytesPerUser = 5000;
    auto store = open(quotas);
    std::vector<long long> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(store->registerProducer(alice, table, predicate, 0, 600000, ""));
    std::atomic<int> stored{0};
    std::vector<std::thread> writers;
    for (long long id : ids) {
        // id is copied because the loop variable changes while the threads run. The rest may be
        // captured by reference, since the threads are joined before those variables go.
        writers.emplace_back([&, id] {
            for (int i = 0; i < 30; ++i) {
                // Refusals are expected once the budget is spent, and they have to be caught here:
                // an exception that leaves a thread's function ends the whole process.
                try {
                    stored += static_cast<int>(store->insert(alice, id, {rowOf(94)}));
                } catch (const ServletError&) {
                }
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // If the sum were checked apart from the storing, two threads could both see 4900 bytes and
    // both insert, which would give 51. Fewer than 50 would mean a row was refused while there was
    // still room.
    EXPECT_EQ(stored.load(), 50); // 50 rows of 100 bytes, and not one more
}

// Without this the TEST_P bodies would have no backend to run on; backendName supplies the ending
// of each test's name.
INSTANTIATE_TEST_SUITE_P(Stores, AccessTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
