// -*- C++ -*-
// Test helpers for jobs of a real SLURM cluster (the run's throwaway one, fixture "slurm") that
// publish to a real tolv-servlet of the test: submitting, waiting for SLURM's end, the rows stored.
#ifndef TOLV_TESTS_SLURM_SLURMJOB_H_
#define TOLV_TESTS_SLURM_SLURMJOB_H_

#include "FixtureServer.h" // PropsDir
#include "JobProcess.h"
#include "ServletProcess.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolv::test {

using Clock = std::chrono::steady_clock;
using Stored = std::vector<std::vector<std::optional<std::string>>>;

/// Runs a shell command line against the cluster whose configuration is `conf` (at most 30 s);
/// its standard output and error.
std::string slurm(const std::string& commandLine, const std::string& conf = TOLV_SLURM_CONF);

/// SLURM's own account of a finished job (or of each task of an array): "STATE exit:signal".
struct JobEnd {
    bool ended = false;
    std::vector<std::string> states; // one for each task of an array
};

/// Waits until SLURM has ended the job (every task of an array), at most `timeout`.
JobEnd awaitEnd(const std::string& id, Clock::duration timeout = std::chrono::seconds(30),
                const std::string& conf = TOLV_SLURM_CONF);

std::size_t count(const std::string& text, const std::string& part);

class SlurmJobTest : public ::testing::Test {
protected:
    void SetUp() override;

    /// Where a job's standard error goes: a file of its own, or the file of its standard output.
    enum class Streams { Apart, Together };

    /// Submits `script` (a bash script body) with sbatch `options`; its job id. Standard output
    /// goes to out-<id>, standard error to err-<id> (each task of an array with its own job id),
    /// or with Together to out-<id> too. The job runs in `workDir`.
    std::string submit(const std::string& options, const std::string& script, Streams streams = Streams::Apart);

    /// The output of a job that is not an array.
    std::string out(const std::string& id) const { return fileText(dir.file("out-" + id)); }
    std::string err(const std::string& id) const { return fileText(dir.file("err-" + id)); }

    /// Waits until the file of `dir` holds `text`; false after `timeout`.
    bool awaitText(const std::string& file, const std::string& text,
                   Clock::duration timeout = std::chrono::seconds(20)) const;

    /// The end rows stored: job id, name, tStat, retCode, in job id order.
    Stored endRows() const;
    static std::vector<std::optional<std::string>> row(const std::string& id, const std::string& name,
                                                       const std::string& state, const std::string& code);

    /// Runs `sql` on the servlet's database until it returns `expected`, at most `timeout`; what
    /// it returned last.
    Stored awaitRows(const std::string& sql, const Stored& expected,
                     Clock::duration timeout = std::chrono::seconds(20)) const;

    WorkDir dir;
    std::string db = dir.path() + "/servlet.db";
    ServletProcess servlet{{"--db", db}};
    PropsDir props;
    /// The jobs' working directory. The fixture's EpilogSlurmctld reads the .props files there:
    /// props.path() has SLURM's end causes published.
    std::string workDir = dir.path();

private:
    int scripts_ = 0;
};

} // namespace tolv::test

#endif // TOLV_TESTS_SLURM_SLURMJOB_H_
