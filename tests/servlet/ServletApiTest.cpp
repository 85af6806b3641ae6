// The producer API and the tolv-job client against a real tolv-servlet: what the API sends is
// stored, what the servlet refuses reaches the caller as a chained TolvException.
#include "FixtureServer.h"
#include "LogCapture.h"
#include "ServletProcess.h"

#include <info/CircularBufferProducer>
#include <info/ServletConnection>
#include <info/TolvException>
#include <info/XMLConverter>

#include <gmock/gmock.h>

#include <memory>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using vrk::info::CircularBufferProducer;
using vrk::info::ResultSet;
using vrk::info::ServletConnection;
using vrk::info::TolvException;
using vrk::info::XMLConverter;
using Stored = std::vector<std::vector<std::optional<std::string>>>;

// Every test of this suite runs on each backend.
class ServletApiTest : public ::testing::TestWithParam<Backend> {
protected:
    // The servlet is already launched by the member initialisers, so this only checks that it came
    // up and writes the property files. A failed ASSERT here makes googletest skip the test body.
    // The producer properties need the URL of the running servlet, and they must exist before a
    // test constructs its first producer.
    void SetUp() override {
        ASSERT_TRUE(servlet.started());
        props.writeProducerProps(servlet.url());
        props.writeConverterProps();
    }

    // The value column of a producer's message rows, oldest first.
    std::vector<std::string> values(const CircularBufferProducer& producer) {
        // Reads the database directly instead of asking the servlet, so a test sees what was
        // really stored. Filtering on the connection id keeps rows of other producers out. A
        // database NULL comes back as the text "NULL", which a caller cannot tell from that same
        // string stored as a value.
        std::vector<std::string> result;
        const int id =
            const_cast<CircularBufferProducer&>(producer).getProducerConnection().getConnectionId();
        for (const auto& row :
             queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                   std::to_string(id) + " ORDER BY rowid")) {
            result.push_back(row[0].value_or("NULL"));
        }
        return result;
    }
    bool registered(int id) {
        return queryDatabase(db, "SELECT 1 FROM tolv_producer WHERE id = " + std::to_string(id))
                   .size() == 1;
    }

    // Declaration order matters: the database is built from the directory's path, db from the
    // database, and the servlet is started with db. Destruction runs in reverse, so the servlet
    // goes before the database and the directory it works in.
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    std::string db = database.location();
    ServletProcess servlet{{"--db", db}};
    PropsDir props;
};

TEST_P(ServletApiTest, RegistersWithAndWithoutTableDescAndStoresWhatItInserts) {
    CircularBufferProducer messages("quibJobExOutMessage", jobPredicate("7"), 0);
    EXPECT_GT(messages.getProducerConnection().getConnectionId(), 0);
    // The doubled quote is SQL escaping inside the row's literal, so the stored value checked
    // below has a single one.
    messages.insert(messageRow("7", "comment", "I''ve started..."));
    EXPECT_EQ(values(messages), std::vector<std::string>{"I've started..."});

    // The fourth argument describes the columns of a table the servlet does not know yet; the
    // quibJobExOutMessage producer above managed without one.
    CircularBufferProducer notes("apiNotes", "WHERE (job='1')", 0,
                                 "job TEXT, note TEXT, weight REAL");
    EXPECT_GT(notes.getProducerConnection().getConnectionId(), 0);
    EXPECT_NE(notes.getProducerConnection().getConnectionId(),
              messages.getProducerConnection().getConnectionId());
    notes.insert("INSERT into apiNotes VALUES ('1','a note',0.5)");
    EXPECT_EQ(queryDatabase(db, "SELECT job, note, weight FROM apiNotes"),
              (Stored{{std::string("1"), std::string("a note"), std::string("0.5")}}));
    CircularBufferProducer again("apiNotes", "", 0); // known now, no description needed
    EXPECT_GT(again.getProducerConnection().getConnectionId(), 0);
}

TEST_P(ServletApiTest, LocallyBufferedRowsArriveTogetherAndInOrder) {
    CircularBufferProducer producer("quibJobExOutMessage", jobPredicate("7"), 0);
    // With a size of 2, the first two inserts stay in the client and the third sends all three in
    // one go. That is why the table is still empty after "1" and holds 0, 1, 2 after "2".
    producer.setLocalBufferSize(2);
    producer.insert(messageRow("7", "n", "0"));
    producer.insert(messageRow("7", "n", "1"));
    EXPECT_EQ(values(producer), std::vector<std::string>{});
    producer.insert(messageRow("7", "n", "2"));
    EXPECT_EQ(values(producer), (std::vector<std::string>{"0", "1", "2"}));
    // A position of -1 means that nothing is waiting locally, so the send has emptied the buffer.
    EXPECT_EQ(producer.getLocalBufferPos(), -1);

    producer.insert(messageRow("7", "n", "3"));
    producer.setLocalBufferSize(0); // sends the buffered row
    EXPECT_EQ(values(producer), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Not parameterised over the backends: it starts its own servlet with a request limit of 8192 and
// a database file in its own directory, so the suite's fixture is not used.
TEST(ServletApiRequestBound, ABufferBeyondTheRequestBoundIsLoggedAsAFailedInsert) {
    WorkDir dir;
    const std::string db = dir.path() + "/servlet.db";
    ServletProcess servlet({"--db", db, "--max-request", "8192"});
    ASSERT_TRUE(servlet.started());
    PropsDir props;
    props.writeProducerProps(servlet.url());
    props.writeConverterProps();
    const auto storedRows = [&] {
        return queryDatabase(db, "SELECT count(*) FROM quibJobExOutMessage").at(0).at(0).value_or("");
    };
    CircularBufferProducer producer("quibJobExOutMessage", jobPredicate("7"), 0);
    // Each pair is a buffer size and the row count expected in the table afterwards. Size 100
    // sends 101 rows in one request, which exceeds the limit, so none are stored. Size 10 sends 11
    // rows, which fit. The exact total of 11 also proves that the refused batch is neither stored
    // in part nor sent again later.
    for (const auto& [rows, stored] : {std::pair{100, "0"}, std::pair{10, "11"}}) {
        SCOPED_TRACE(rows);
        // A fresh capture per round, so the error logged for the oversized batch cannot spoil the
        // check that the second round logs none. The failure is visible only here and in the row
        // count, because insert does not throw for it.
        LogCapture log("BaseProducer");
        producer.setLocalBufferSize(rows);
        for (int i = 0; i <= rows; ++i) // the last one sends the buffer with it
            producer.insert(messageRow("7", "n", std::to_string(i)));
        producer.setLocalBufferSize(0);
        EXPECT_EQ(storedRows(), stored);
        if (rows == 100)
            EXPECT_THAT(log.text(), HasSubstr("Insert (transmit) error: "));
        else
            EXPECT_THAT(log.text(), Not(HasSubstr("error")));
    }
}

TEST_P(ServletApiTest, StatusQueriesRemoteBufferAndTerminationInterval) {
    CircularBufferProducer producer("quibJobExOutMessage", jobPredicate("7"), 0);
    const int id = producer.getProducerConnection().getConnectionId();
    EXPECT_EQ(producer.getRemoteBufferSize(), 100);
    // The remote size caps the rows kept for this producer. With a cap of 2, inserting 0, 1, 2
    // pushes out the oldest and leaves 1 and 2.
    producer.setRemoteBufferSize(2);
    EXPECT_EQ(producer.getRemoteBufferSize(), 2);
    for (const char* value : {"0", "1", "2"})
        producer.insert(messageRow("7", "n", value));
    EXPECT_EQ(values(producer), (std::vector<std::string>{"1", "2"}));

    ResultSet status = producer.getStatus();
    ASSERT_TRUE(status.next());
    EXPECT_EQ(status.getString(1), "active");
    EXPECT_EQ(status.getInt("producerId"), id);
    EXPECT_EQ(status.getString("tableName"), "quibJobExOutMessage");
    // Reported in milliseconds, so the default is 20 minutes, whereas setTerminationInterval below
    // takes seconds: "0000000001" is reported as 1000.
    EXPECT_EQ(status.getString("terminationInterval"), "1200000");
    EXPECT_EQ(status.getString("rowsStored"), "2");

    // execute returns the raw XML reply, so the test converts it itself to walk the rows.
    const std::string reply =
        producer.execute("SELECT name, value FROM quibJobExOutMessage ORDER BY rowid");
    ResultSet rows = XMLConverter().convertXMLResponse(reply);
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.getString("value"), "1");
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.getString("value"), "2");
    EXPECT_FALSE(rows.next());

    producer.setTerminationInterval("0000000001"); // one second
    ResultSet shortened = producer.getStatus();
    ASSERT_TRUE(shortened.next());
    EXPECT_EQ(shortened.getString("terminationInterval"), "1000");
    // Long enough for the one-second interval to run out even when counted from the getStatus call
    // just above.
    std::this_thread::sleep_for(2500ms);
    LogCapture log("BaseProducer");
    // Asking about an expired producer does not throw: the result is empty, the reason goes to the
    // log, and the remote buffer size reads as 0.
    ResultSet expired = producer.getStatus();
    EXPECT_FALSE(expired.next());
    EXPECT_THAT(log.text(), HasSubstr("(unknown, withdrawn or expired)"));
    EXPECT_EQ(producer.getRemoteBufferSize(), 0);
    EXPECT_FALSE(registered(id));
}

TEST_P(ServletApiTest, DestroyWithdrawsTheProducerAndKeepsItsRows) {
    // Held by pointer so that reset() can run the destructor in mid-test. The id is saved first,
    // because values() needs a live producer and the rows must be queried by id afterwards.
    auto producer =
        std::make_unique<CircularBufferProducer>("quibJobExOutMessage", jobPredicate("7"), 0);
    const int id = producer->getProducerConnection().getConnectionId();
    producer->insert(messageRow("7", "n", "kept"));
    ASSERT_TRUE(registered(id));
    producer.reset();
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE tolvProducerId = " +
                                    std::to_string(id)),
              (Stored{{std::string("kept")}}));
}

TEST_P(ServletApiTest, RefusalsReachTheCallerAsAChainedTolvException) {
    // cause is the innermost message or just its beginning; it is matched as a substring, so
    // whatever follows it goes unchecked.
    struct Case {
        const char* name;
        std::string table;
        std::string predicate;
        std::string tableDesc;
        std::string cause;
    };
    // One case for each constructor argument the servlet can refuse: table, predicate and
    // description. The last description closes the column list early and appends a second
    // statement, and must be turned down at registration.
    const std::vector<Case> cases = {
        {"unknown table", "noSuchTable", "", "", "table doesn't exist: noSuchTable"},
        {"predicate on an unknown column", "quibJobExOutMessage", "WHERE (nope='1')", "",
         "predicate names an unknown column of table quibJobExOutMessage: nope"},
        {"description outside the form", "apiBad", "",
         "a TEXT); DROP TABLE quibJobExOutMessage; --", "Invalid tableDesc: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CircularBufferProducer producer(c.table, c.predicate, 0, c.tableDesc);
            ADD_FAILURE() << "registration did not throw";
        } catch (const TolvException& e) {
            // Three levels are expected, outermost first: the failed registerproducer call, the
            // refused registration naming the table, then the specific cause.
            EXPECT_THAT(e.what(), StartsWith("error in registerproducer "));
            EXPECT_THAT(
                e.what(),
                HasSubstr("\n   Caused by:\n   Cannot register CircularBufferProducer for table: " +
                          c.table + "\n   Caused by:\n   " + c.cause));
        }
    }

    // The converter rebuilds the servlet's levels: the outer one's type, source and flag.
    ServletConnection connection(servlet.url());
    // A bare connection is used because a producer would send its own integer id. connect hands
    // back the error reply as ordinary text; it becomes an exception only when the converter
    // parses it.
    connection.addParameter("producerId", "abc");
    const std::string reply = connection.connect("getStatus");
    try {
        XMLConverter().convertXMLResponse(reply);
        ADD_FAILURE() << "an exception reply converted to a result";
    } catch (const TolvException& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "Cannot get status: abc\n   Caused by:\n   Non Integer parameter producerId: abc");
        EXPECT_EQ(e.getType(), "StatusException");
        EXPECT_EQ(e.getSource(), "Servlet");
        EXPECT_FALSE(e.isRecoverable());
    }
}

TEST_P(ServletApiTest, AClientRunLeavesItsRowsWithTheExactValues) {
    WorkDir job;
    // Only the first word of this file is expected as the host name. The quotes in it and in the
    // database host check that values are escaped on the way into SQL.
    job.write("HOSTNAME", "o'host other words\n");
    job.write("log4cpp.init",
              "priority root INFO\nappender root pattern file ./tolv.log %d %p %c - %m%n\n");
    // Taken before and after the run to bracket the timestamps the client stores, in seconds since
    // the epoch.
    const std::string before = std::to_string(time(nullptr));
    const JobResult result = runJob(job, {"2", "11"},
                                    {{"HEAD_PATH", props.path()},
                                     {"QUIB_HOSTNAME_FILE", job.file("HOSTNAME")},
                                     {"QUIB_DATABASE_HOST", "db'host"}});
    const std::string after = std::to_string(time(nullptr));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Exit status 0 is not enough, since a failed insert is logged and not thrown.
    EXPECT_THAT(job.read("tolv.log"), Not(HasSubstr("error")));

    // SELECT * makes the checks below positional, so they depend on the table's column order. The
    // client writes one row at its start and another at its end.
    const Stored info = queryDatabase(db, "SELECT * FROM quibJobExOutStandardInfo ORDER BY rowid");
    ASSERT_EQ(info.size(), 2u);
    const auto& start = info[0];
    const auto& end = info[1];
    const Stored::value_type common = {std::string("db'host"),  std::string("quibDummyProducer"),
                                       std::string("11"),       std::string("o'host"),
                                       std::string("ExecPath"), std::string("ExecUser")};
    EXPECT_EQ(Stored::value_type(start.begin(), start.begin() + 6), common);
    EXPECT_EQ(Stored::value_type(end.begin(), end.begin() + 6), common);
    EXPECT_EQ(start[6], end[6]); // the start time
    // These compare strings, which agrees with numeric order as long as both sides have the same
    // number of digits.
    EXPECT_GE(*start[6], before);
    EXPECT_LE(*end[7], after);
    // Three empty optionals: the end time and the two result columns have no value yet in the
    // start row.
    EXPECT_EQ(Stored::value_type(start.begin() + 7, start.begin() + 10),
              Stored::value_type(3)); // three NULLs
    EXPECT_EQ(end[8], std::string("TStat"));
    EXPECT_EQ(end[9], std::string("RetCode"));
    EXPECT_EQ(end[7], end[10]); // end time and update time

    const Stored messages =
        queryDatabase(db, "SELECT quibDatabaseHost, quibDatabaseName, quibJobId, kind, name, value "
                          "FROM quibJobExOutMessage ORDER BY rowid");
    const auto row = [](const char* name, const char* value) {
        return Stored::value_type{std::string("db'host"), std::string("quibDummyProducer"),
                                  std::string("11"),      std::string("test"),
                                  std::string(name),      std::string(value)};
    };
    // The argument "2" yields the counters 0 and 1 between the opening and closing comments, and
    // "11" is the job id in each row.
    EXPECT_EQ(messages, (Stored{row("comment", "I've started..."), row("counter", "0"),
                                row("counter", "1"), row("comment", "... so I'll finish.")}));
    EXPECT_EQ(queryDatabase(db, "SELECT count(*) FROM tolv_producer"), (Stored{{std::string("0")}}))
        << "both producers withdrawn";
}

// Without this the TEST_P cases would have no backend to run on. backendName supplies the suffix
// that tells the instances apart in test names.
INSTANTIATE_TEST_SUITE_P(Stores, ServletApiTest, ::testing::ValuesIn(allBackends), backendName);

} // namespace
} // namespace tolv::test
