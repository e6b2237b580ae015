// zantoperfevent metrics: one round of the monitor, printed in Prometheus's text exposition
// format (exposition.h).

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "exposition.h"
#include "monitor.h"
#include "rule_records.h"

namespace zpe::cli {

namespace {

// Measuring comes wholly before printing: measureRulesOnce throws Failure when no rule is enabled,
// so that case leaves the output empty instead of half written.
int metricsCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    const monitor::RoundFigures round = monitor::measureRulesOnce();
    // Each piece is a string_view, which need not end in a null byte, so it is written by its
    // length. It goes to ctx.out because main points the process's standard output elsewhere.
    monitor::writeExposition(round, [&ctx](std::string_view piece) {
        std::fwrite(piece.data(), 1, piece.size(), ctx.out);
    });
    std::fflush(ctx.out);
    // Marks that could not be written do not change this status, unlike with 'monitor --once',
    // which then returns kExitFailure.
    return tools::kExitOk;
}

}  // namespace

// Called from main's family table with the family's own name already removed from `args`; the
// result becomes the exit status.
int runMetrics(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "metrics",
         std::string("Measures the enabled rules of ") + kRuleFile +
             " once and prints the\n"
             "values, the rules' thresholds and marks and the round's time in Prometheus's\n"
             "text exposition format (version 0.0.4), in base units: ratios 0 to 1, bytes,\n"
             "bytes per second, seconds.\n\n"
             "It is no read-only command: like 'monitor --once' it writes each rule's mark,\n"
             "reached or not, to the shared rule-reached state (creating it when missing).\n",
         {},
         metricsCommand,
         {"metrics | grep zantoperfevent_rule_reached"}},
    };
    return runFamily(ctx, "metrics", "", commands, args);
}

}  // namespace zpe::cli
