/*
 * Drives SLURM through its command line tools and judges the outcome by polling, since jobs end
 * and rows arrive at their own pace. A test's script is written to the work directory and handed
 * to sbatch, and the id that comes back names the job in the later waits, output files and
 * database rows. The waits return what they saw last instead of failing, so the caller has to
 * check the result.
 */
#include "SlurmJob.h"

#include <gmock/gmock.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tolv::test {

using namespace std::chrono_literals;
using testing::HasSubstr;

std::string slurm(const std::string& commandLine, const std::string& conf) {
    // The configuration and the 30 s limit apply to the first command of the line only, should it
    // hold several. Error text is merged in, so callers tell failure from the text; the exit
    // status is dropped.
    const std::string full = "SLURM_CONF='" + conf + "' timeout 30 " + commandLine + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(full.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t got = 0;
        while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            output.append(buffer.data(), got);
        }
        pclose(pipe);
    }
    return output;
}

JobEnd awaitEnd(const std::string& id, Clock::duration timeout, const std::string& conf) {
    const std::regex field("JobState=(\\S+) .* ExitCode=(\\S+)");
    const auto deadline = Clock::now() + timeout;
    JobEnd end;
    while (!end.ended && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        std::istringstream records(slurm("scontrol -o show job " + id, conf));
        // Starts afresh on each poll, or states would pile up. The job counts as ended until a
        // record says otherwise.
        end = {true, {}};
        for (std::string record; std::getline(records, record);) {
            std::smatch match;
            // A line without both fields, such as an error message, means the answer can't be
            // relied on: poll again.
            if (!std::regex_search(record, match, field)) {
                end.ended = false;
                break;
            }
            end.states.push_back(match[1].str() + " " + match[2].str());
            const std::string state = match[1];
            // One unfinished task keeps the whole array waiting: COMPLETED followed by RUNNING
            // gives false.
            end.ended = end.ended && state != "PENDING" && state != "RUNNING" && state != "COMPLETING" &&
                        state != "CONFIGURING" && state != "SUSPENDED";
        }
        // Without this, empty output would pass as an ended job.
        end.ended = end.ended && !end.states.empty();
    }
    return end;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

void SlurmJobTest::SetUp() {
    ASSERT_TRUE(servlet.started());
    // Needs the servlet running, for its URL.
    props.writeProducerProps(servlet.url());
    props.writeConverterProps();
    ASSERT_THAT(slurm("scontrol ping"), HasSubstr("is UP")) << "the cluster of the fixture is up";
}

std::string SlurmJobTest::submit(const std::string& options, const std::string& script, Streams streams) {
    const std::string name = "job" + std::to_string(++scripts_) + ".sh";
    dir.write(name, "#!/bin/bash\n" + script + "\n");
    const std::string errors = streams == Streams::Apart ? " -e " + dir.path() + "/err-%j" : "";
    // The variables set after ALL replace those the job would inherit from the test's environment.
    // `options` must come before the script's path, as sbatch passes what follows it to the
    // script.
    const std::string id = slurm("sbatch --parsable --chdir=" + workDir + " -o " + dir.path() + "/out-%j" + errors +
                                 " --export=ALL,HEAD_PATH=" + props.path() + ",TOLV_JOB_ID=,TOLV_RUN_FINISH_MS= " +
                                 options + " " + dir.file(name));
    // Keeps the leading digits: "42\n" gives "42", while an error message gives an empty id and a
    // failed expectation.
    const std::string digits = id.substr(0, id.find_first_not_of("0123456789"));
    EXPECT_FALSE(digits.empty()) << "sbatch: " << id;
    return digits;
}

bool SlurmJobTest::awaitText(const std::string& file, const std::string& text, Clock::duration timeout) const {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (fileText(dir.file(file)).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

Stored SlurmJobTest::endRows() const {
    return queryDatabase(db, "SELECT quibJobId, quibDatabaseName, tStat, retCode FROM quibJobExOutStandardInfo "
                             "WHERE endTime IS NOT NULL ORDER BY quibJobId");
}

std::vector<std::optional<std::string>> SlurmJobTest::row(const std::string& id, const std::string& name,
                                                          const std::string& state, const std::string& code) {
    // Each value is set, so a row built here never equals one with a NULL column.
    return {id, name, state, code};
}

Stored SlurmJobTest::awaitRows(const std::string& sql, const Stored& expected, Clock::duration timeout) const {
    // Queries once before looking at the clock, so rows already there return without a sleep.
    Stored rows = queryDatabase(db, sql);
    for (const auto deadline = Clock::now() + timeout; rows != expected && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        rows = queryDatabase(db, sql);
    }
    return rows;
}

} // namespace tolv::test
