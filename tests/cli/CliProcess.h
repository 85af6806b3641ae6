// -*- C++ -*-
// Test helper: runs the built tolv with its standard output on a pipe or on a pseudo-terminal of
// a given width.
#ifndef TOLV_TESTS_CLI_CLIPROCESS_H_
#define TOLV_TESTS_CLI_CLIPROCESS_H_

#include <map>
#include <string>
#include <vector>

namespace tolv::test {

struct CliResult {
    int status = -1; // exit status, or 128 + the signal number
    std::string out;
    std::string err;
};

// tolv with `args` and this process's environment changed by `env` (an empty value removes the
// variable). With `columns` > 0 its standard output is a pseudo-terminal that many columns wide;
// standard error is always a pipe. A tolv still running after 30 s is killed.
CliResult runTolv(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, unsigned columns = 0);

} // namespace tolv::test

#endif // TOLV_TESTS_CLI_CLIPROCESS_H_
