#ifndef ZPE_CLI_MONITOR_PROGRAM_H
#define ZPE_CLI_MONITOR_PROGRAM_H

// The monitor's own program, zantoperfevent-monitor: the monitor and the commands that
// read what it keeps (metrics, events, history), with the libraries that only they need
// (the HTTP listener and client, the journal, the history's databases). The tool itself
// links none of them, so that its one-shot commands start as a small program does, and
// runs those commands by executing the monitor's program in its own place: the same
// process, arguments, standard streams and exit status.

#include <string>
#include <vector>

#include "command.h"

namespace zpe::cli {

// Where the monitor's program lies: beside the tool (the build tree), or at the install
// layout's place relative to the tool's folder (ZPE_MONITOR_PROGRAM_FROM_BINDIR). Throws
// Failure naming both when neither is there.
std::string findMonitorProgram();

// Replaces the process with the monitor's program running `family` with `args`, after
// --verbose when the tool got it. Returns only by throwing Failure.
[[noreturn]] void execMonitorProgram(Context& ctx, const std::string& family,
                                     const std::vector<std::string>& args);

}  // namespace zpe::cli

#endif  // ZPE_CLI_MONITOR_PROGRAM_H
