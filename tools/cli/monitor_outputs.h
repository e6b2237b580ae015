#ifndef ZPE_CLI_MONITOR_OUTPUTS_H
#define ZPE_CLI_MONITOR_OUTPUTS_H

// Outputs of the monitor beyond its table and its JSON: each adds options to `monitor`
// and, when they are given, a sink that gets every round's report. An output is added with
// one entry in monitorOutputs() (monitor_outputs.cpp); monitor.cpp needs no change.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "round.h"

namespace zpe_cli {

class RoundSink {
  public:
    virtual ~RoundSink() = default;
    // Called on the monitor's main thread after every round, --once included, with the
    // report of the whole round. Must not block for long: the next round waits. An
    // exception ends the monitor with its message (exit status 1).
    virtual void publish(const RoundReport& report) = 0;
};

struct MonitorOutput {
    std::vector<OptionDef> options;
    std::string help;  // the options' lines for `monitor --help`, each ending in "\n"
    // The sink for the parsed options, or null when none of this output's options was
    // given. Throws UsageError for a bad value, Failure when it cannot start.
    std::function<std::unique_ptr<RoundSink>(const ParsedArgs&)> make;
};

const std::vector<MonitorOutput>& monitorOutputs();

}  // namespace zpe_cli

#endif  // ZPE_CLI_MONITOR_OUTPUTS_H
