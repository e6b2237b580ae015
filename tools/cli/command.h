#ifndef ZPE_CLI_COMMAND_H
#define ZPE_CLI_COMMAND_H

// The command framework of the zantoperfevent tool: a command family ("rules", "value",
// ...) is a table of commands; each command names its options, and its run function gets
// them parsed. Bad usage is thrown as UsageError (exit status 2), a failure as Failure
// (exit status 1); main turns both into one message on standard error.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include "errors.h"

namespace zpe::cli {

// Where a command writes its result. Standard output of the process is pointed at
// standard error while a command runs (a library call may print there), so results go
// through `out` only.
struct Context {
    std::FILE* out = stdout;
    bool verbose = false;  // --verbose was given: passed on to the monitor's program
};

struct Command {
    std::string name;      // "list"; empty for a family that is one command
    std::string synopsis;  // "rules list [--json]", without the program name
    std::string help;      // what it does, and its options, one per line
    std::vector<OptionDef> options;
    std::function<int(Context&, const ParsedArgs&)> run;
    // What --help ends with: one or more command lines, each without the program name,
    // that show the command at work ("rules add --type system --resource cpu ...").
    std::vector<std::string> examples = {};
};

// "unknown command 'lst'", and "; did you mean 'list'?" when one of `names` lies near it.
std::string unknownCommandText(const std::string& typed, const std::vector<std::string>& names);

// Runs the command of `family` that args[0] names (or its only command when its name is
// empty) with the rest of `args`. Answers --help of the family and of each command.
int runFamily(Context& ctx, const std::string& family, const std::string& familyHelp,
              const std::vector<Command>& commands, const std::vector<std::string>& args);

// The families, one source each. The tool runs those that need the monitor's libraries
// (monitor, metrics, events, history) in the monitor's own program (monitor_program.h).
int runRules(Context& ctx, const std::vector<std::string>& args);
int runValue(Context& ctx, const std::vector<std::string>& args);
int runReached(Context& ctx, const std::vector<std::string>& args);
int runServices(Context& ctx, const std::vector<std::string>& args);
int runMonitor(Context& ctx, const std::vector<std::string>& args);
int runMetrics(Context& ctx, const std::vector<std::string>& args);
int runEvents(Context& ctx, const std::vector<std::string>& args);
int runHistory(Context& ctx, const std::vector<std::string>& args);

}  // namespace zpe::cli

#endif  // ZPE_CLI_COMMAND_H
