// tolv-job against a servlet that fails it after registration in every way a peer can: gone
// (killed), silent, slow, resetting, answering 500, answering 10 MiB of garbage. The job must end
// with status 0, every request must end within 2.5 s, and every failed request must leave its
// error record in the log. An insert's reply is not read as a document: a 200 answer, garbage
// or not, is the servlet's acknowledgement and is logged as the insert's response.
#include "JobProcess.h"
#include "MisbehavingServer.h"
#include "ServletProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;

// Every record, at DEBUG, into ./tolv.log.
const char* const kDebugLogging =
    "priority root DEBUG\n"
    "appender root pattern file ./tolv.log %d %-5p %c - %m%n\n";

std::string schemaPath() { return TOLV_REPLY_SCHEMA; }

// A working directory for one run of tolv-job against `servletLocation`.
struct JobSetting {
  WorkDir dir;
  std::map<std::string, std::string> env;

  explicit JobSetting(const std::string& servletLocation) {
    dir.write("log4cpp.init", kDebugLogging);
    dir.write("HOSTNAME", "faulthost\n");
    dir.write("CircularBufferProducer.props", "producerServletLocation=" + servletLocation + "\n");
    dir.write("XMLConverter.props", "schemaLocation=" + schemaPath() + "\n");
    // Each request's whole transfer is bounded at 2 s (10 s by default), so that the slow peer's
    // nine requests take seconds, not a minute and a half.
    env = {{"HEAD_PATH", dir.path()}, {"QUIB_HOSTNAME_FILE", dir.file("HOSTNAME")}, {"QUIB_REQUEST_LIMIT_MS", "2000"}};
  }

  // Lines of the log holding `text`.
  int records(const std::string& text) const {
    std::ifstream log(dir.file("tolv.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
    return count;
  }
};

// What a run of one counter row sends after its two registrations, each failing.
constexpr int kInserts = 5;         // start row, three messages, end row
constexpr int kBufferSizeSets = 2;  // one per producer
constexpr int kWithdrawals = 2;

struct Case {
  const char* name;
  Misbehaviour misbehaviour;
  // The record each insert leaves.
  const char* insertRecord = "Insert (transmit) error: ";
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MisbehavingServletTest : public ::testing::TestWithParam<Case> {};

TEST_P(MisbehavingServletTest, JobEndsCleanlyAndLogsEveryFailedRequest) {
  MisbehavingServer server(GetParam().misbehaviour);
  JobSetting job(server.url());
  JobResult result = runJob(job.dir, {"1", "7"}, job.env);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(job.records("setRemoteBufferSize error: "), kBufferSizeSets);
  EXPECT_EQ(job.records("ConnectException: "), kWithdrawals);
  std::vector<MisbehavingServer::Connection> connections = server.connections();
  EXPECT_EQ(connections.size(), 2u + kInserts + kBufferSizeSets + kWithdrawals);
  for (const auto& connection : connections) {
    SCOPED_TRACE(connection.operation);
    EXPECT_LE(connection.lasted, 2500ms);
  }
  EXPECT_EQ(job.records(GetParam().insertRecord), kInserts);
}

INSTANTIATE_TEST_SUITE_P(Faults, MisbehavingServletTest,
                         ::testing::Values(Case{"Silent", Misbehaviour::Silent},
                                           Case{"Slow", Misbehaviour::Slow},
                                           Case{"Reset", Misbehaviour::Reset},
                                           Case{"ServerError", Misbehaviour::ServerError},
                                           Case{"Garbage", Misbehaviour::Garbage, "transmit response: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while a trickling servlet holds the job (each request could take the full 10 s): what is
// left, the request in progress, the closing message, the end row and both withdrawals, ends
// within the stop budget in all.
TEST(StoppingJobTest, RemainingRequestsShareOneBudget) {
  MisbehavingServer server(Misbehaviour::Slow);
  JobSetting job(server.url());
  job.env.erase("QUIB_REQUEST_LIMIT_MS");
  job.env["QUIB_STOP_BUDGET_MS"] = "1500";
  JobProcess running(job.dir, {"1", "7"}, job.env);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job.records("entering setRemoteBufferSize") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);

  const auto start = std::chrono::steady_clock::now();
  running.signal(SIGTERM);
  JobResult result = running.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  EXPECT_GE(job.records("the deadline for this process's requests has passed"), 1);
}

// The servlet process killed while the job runs: every row the job sent is either stored or
// logged as lost, and the job still ends with status 0.
TEST(KilledServletTest, EveryRowIsStoredOrLoggedAsLost) {
  TempDir data;
  const std::string db = data.path() + "/servlet.db";
  auto servlet = std::make_unique<ServletProcess>(std::vector<std::string>{"--db", db});
  ASSERT_TRUE(servlet->started());
  JobSetting job(servlet->url());
  JobProcess running(job.dir, {"2", "8"}, job.env);

  // Kill it once both producers are registered, in the middle of the run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job.records("exiting registerProducer") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(servlet->stop(SIGKILL), 128 + SIGKILL);
  JobResult result = running.wait();

  EXPECT_EQ(result.status, 0) << result.err;
  const size_t stored = queryDatabase(db, "SELECT 1 FROM quibJobExOutStandardInfo").size() +
                        queryDatabase(db, "SELECT 1 FROM quibJobExOutMessage").size();
  const int lost = job.records("Insert (transmit) error: ");
  EXPECT_GT(lost, 0);
  EXPECT_EQ(stored + static_cast<size_t>(lost), 6u);  // start row, four messages, end row
  EXPECT_EQ(job.records("ConnectException: "), kWithdrawals);
}

}  // namespace
}  // namespace tolv::test
