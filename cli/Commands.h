#ifndef TOLV_CLI_COMMANDS_H_
#define TOLV_CLI_COMMANDS_H_

#include "ServletApi.h"
#include "Table.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

/// What every command is given: the servlet, how to write, and its own arguments.
struct Context {
    const ServletApi& api;
    std::ostream& out;
    std::ostream& err;     // for what is no part of the answer a script reads
    TableStyle style;
    bool json = false;     // the API's JSON, one document
    bool utc = false;
    long long now = 0;     // seconds since the epoch, when the command started
    std::map<std::string, std::string> options; // the command's own options, by long name
    std::vector<std::string> operands;
};

/// Each command writes its answer to `out` and returns the exit status; failures are thrown as
/// CommandError.
int jobsCommand(Context& context);
int showCommand(Context& context);
int tailCommand(Context& context);
int runsCommand(Context& context);
int producersCommand(Context& context);
int checksCommand(Context& context);
int checkCommand(Context& context);
int alertsCommand(Context& context);

/// A command's name, the options it takes (a trailing "=" for those with a value) and its
/// operands in words.
struct Command {
    std::string name;
    std::vector<std::string> options;
    std::size_t minOperands, maxOperands;
    std::string usage;
    int (*run)(Context&);
};

const std::vector<Command>& commandTable();

#endif // TOLV_CLI_COMMANDS_H_
