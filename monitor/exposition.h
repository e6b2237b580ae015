#ifndef ZPE_MONITOR_EXPOSITION_H
#define ZPE_MONITOR_EXPOSITION_H

// The monitor's figures in Prometheus's text exposition format, version 0.0.4: one family
// per measured quantity in base units, an `_available` gauge beside each, the rules'
// thresholds, marks and runs, and the monitor's own last round. A missing value is left
// out of its family, never written as 0; its `_available` series says 0 and why.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "round_figures.h"

namespace zpe::monitor {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

// Takes the exposition's text piece by piece, in order.
using ExpositionSink = std::function<void(std::string_view piece)>;

// The whole exposition of one round.
std::string renderExposition(const RoundFigures& round);
// The same, handed to `write` in pieces of about 64 kB, so that a caller that writes it out
// (`metrics`) never holds it whole.
void writeExposition(const RoundFigures& round, const ExpositionSink& write);

// The labels that every series of a rule carries: rule, kind, object, resource, level.
Labels ruleLabels(const RuleDescription& rule);
// The same with what the rule's alerts quote and its identity does not hold: its severity,
// threshold and unit, what reaching it takes, its texts (zantoperfevent_rule_info).
Labels ruleInfoLabels(const RuleDescription& rule);
// The labels of the series of a rule's quantity: its object's, for a quantity that has one.
Labels objectLabels(const RuleDescription& rule);
// `{name="value",...}` with the values escaped as both the exposition and PromQL read
// them (backslash, double quote, line feed); empty for no labels.
std::string formatLabels(const Labels& labels);
// A sample value in its shortest form that reads back to the same double.
std::string formatSampleValue(double value);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_EXPOSITION_H
