#include "exposition.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "objects.h"
#include "quantities.h"
#include "text.h"
#include "units.h"

namespace zpe::monitor {

namespace {

struct Sample {
    const std::string* labels;  // formatted, "{name="value",...}" or empty; the Exposition's
    double value = 0;
};

struct Family {
    std::string help;
    const char* type = "gauge";
    std::vector<Sample> samples;
    const std::string* lines = nullptr;  // sample lines made before, written ahead of the samples
};

// One object's quantity, merged over the rules that watch it: two rules on the same object
// and resource make one series, which has a value when either rule measured one.
struct ObjectFigure {
    const RuleDescription* rule = nullptr;  // the first rule on the object and quantity
    std::optional<double> value;
    const char* reason = "";
};

// Label values stand in double quotes and need the quote escaped; HELP text does not, so it passes
// false. With quotes set, a"b becomes a\"b. A raw newline would end the line early in either
// place.
std::string escape(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

// A sample value in its shortest form, written into `buf`; its length.
size_t formatSampleValue(char* buf, size_t size, double value) {
    // Whole numbers as such ("100000", not "1e+05"), as far as a double holds them exactly.
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    const auto [end, ec] = value < kExactIntegers && value > -kExactIntegers &&
                                   value == static_cast<double>(static_cast<long long>(value))
                               ? std::to_chars(buf, buf + size, static_cast<long long>(value))
                               : std::to_chars(buf, buf + size, value);
    if (ec != std::errc()) {
        return std::string_view("NaN").copy(buf, 3);
    }
    return static_cast<size_t>(end - buf);
}

// The families of one round. A label set is kept once, however many families' samples
// carry it (a rule's threshold, mark and run share theirs), and the text goes out in pieces:
// at 100,000 rules the exposition is over 50 MB. A family is looked up once a round, not
// once a sample: the samples of every rule go straight into it.
class Exposition {
  public:
    // Keeps `labels` for the samples that carry them.
    const std::string* keep(std::string labels) {
        _labels.push_back(std::move(labels));
        return &_labels.back();
    }
    // The family `name`, made with `help` if it is new; it stays where it is for as long
    // as the exposition lives.
    Family& family(const std::string& name, std::string_view help) {
        Family& f = _families[name];
        if (f.help.empty()) {
            f.help = help;
        }
        return f;
    }
    void add(const std::string& family, std::string_view help, std::string labels, double value) {
        this->family(family, help).samples.push_back({keep(std::move(labels)), value});
    }
    // A count that only grows while the monitor runs; its name ends in _total.
    void addCounter(const std::string& family, std::string_view help, double value,
                    std::string labels = "") {
        add(family, help, std::move(labels), value);
        _families[family].type = "counter";
    }

    // The text, handed to `write` in pieces of about kPieceBytes; or, without `write`,
    // appended to `whole`, made room for at once.
    void render(const ExpositionSink* write, std::string& whole) const {
        std::string pieces;
        std::string& out = write != nullptr ? pieces : whole;
        out.reserve(write != nullptr ? kPieceBytes + 4096 : whole.size() + textBytes());
        char value[64];
        for (const auto& [name, family] : _families) {
            if (family.samples.empty() && (family.lines == nullptr || family.lines->empty())) {
                continue;  // looked up for a round that had no such sample
            }
            out += "# HELP ";
            out += name;
            out += ' ';
            out += escape(family.help, false);
            out += "\n# TYPE ";
            out += name;
            out += ' ';
            out += family.type;
            out += '\n';
            if (family.lines != nullptr) {
                out += *family.lines;
            }
            for (const Sample& sample : family.samples) {
                out += name;
                out += *sample.labels;
                out += ' ';
                out.append(value, formatSampleValue(value, sizeof value, sample.value));
                out += '\n';
                if (write != nullptr && out.size() >= kPieceBytes) {
                    (*write)(out);
                    out.clear();
                }
            }
        }
        if (write != nullptr) {
            (*write)(out);
        }
    }

  private:
    static constexpr size_t kPieceBytes = size_t{64} * 1024;

    // About the size of the text: its lines' names, labels and values.
    size_t textBytes() const {
        size_t bytes = 0;
        for (const auto& [name, family] : _families) {
            bytes += 2 * name.size() + family.help.size() + 24;
            for (const Sample& sample : family.samples) {
                bytes += name.size() + sample.labels->size() + 26;
            }
            bytes += family.lines != nullptr ? family.lines->size() : 0;
        }
        return bytes;
    }
    // Ordered by name, so that a family's lines stay together and every scrape lists the
    // families in the same order.
    std::map<std::string, Family> _families;
    std::deque<std::string> _labels;  // a deque: the samples point into it
};

std::vector<ObjectFigure> objectFigures(const RoundFigures& round) {
    std::vector<ObjectFigure> figures;
    figures.reserve(round.rules.size());
    // The object's labels are the rule's own text, which lives as long as the round.
    std::map<std::pair<const tools::Quantity*, std::string_view>, size_t> byKey;
    for (const RuleFigures& outcome : round.rules) {
        const RuleDescription& rule = *outcome.rule;
        const tools::Quantity* quantity = rule.quantity;
        if (quantity == nullptr ||
            !tools::ruleNamesAreText(rule.name, rule.object, "the exposition")) {
            continue;
        }
        const tools::Measurement& measurement = outcome.measurement;
        std::optional<double> value;
        if (measurement.value) {
            value = tools::toBaseUnit(*quantity, *measurement.value);
        }
        const auto [at, inserted] = byKey.emplace(
            std::make_pair(quantity, std::string_view(rule.objectLabels)), figures.size());
        if (inserted) {
            const char* reason = !outcome.checked    ? "not_measured"
                                 : measurement.value ? "no_value"
                                                     : tools::causeName(measurement.reason.cause);
            figures.push_back({&rule, value, reason});
        } else if (!figures[at->second].value && value) {
            figures[at->second].value = value;
        }
    }
    return figures;
}

// The lines of the series that change only with the rules: each rule's threshold and info.
// They are made when a round's rules differ from the last round's, and kept with the
// rules' descriptions, so that a description freed and another made at its place cannot
// pass for it.
struct RuleLines {
    std::vector<std::shared_ptr<const RuleDescription>> rules;
    std::string thresholds;
    std::string infos;
};

std::shared_ptr<const RuleLines> ruleLines(const RoundFigures& round) {
    static std::mutex mutex;
    static std::shared_ptr<const RuleLines> last;
    const std::lock_guard<std::mutex> lock(mutex);
    if (last && last->rules.size() == round.rules.size() &&
        std::equal(
            round.rules.begin(), round.rules.end(), last->rules.begin(),
            [](const RuleFigures& figures, const auto& rule) { return figures.rule == rule; })) {
        return last;
    }
    auto made = std::make_shared<RuleLines>();
    made->rules.reserve(round.rules.size());
    char value[64];
    for (const RuleFigures& figures : round.rules) {
        made->rules.push_back(figures.rule);
        const RuleDescription& rule = *figures.rule;
        if (!tools::ruleNamesAreText(rule.name, rule.object, "the exposition")) {
            continue;
        }
        const double threshold = rule.quantity != nullptr
                                     ? tools::toBaseUnit(*rule.quantity, rule.threshold)
                                     : rule.threshold;
        made->thresholds += "zantoperfevent_rule_threshold";
        made->thresholds += rule.labels;
        made->thresholds += ' ';
        made->thresholds.append(value, formatSampleValue(value, sizeof value, threshold));
        made->thresholds += '\n';
        made->infos += "zantoperfevent_rule_info";
        made->infos += rule.infoLabels;
        made->infos += " 1\n";
    }
    last = std::move(made);
    return last;
}

// The three families of a quantity's series, looked up once a round for each quantity.
struct QuantityFamilies {
    Family* value = nullptr;
    Family* available = nullptr;
    Family* reason = nullptr;
};

}  // namespace

Labels ruleLabels(const RuleDescription& rule) {
    return {{"rule", rule.name},
            {"kind", rule.kindName},
            {"object", rule.object},
            {"resource", rule.resourceName},
            {"level", std::to_string(rule.level)}};
}

Labels objectLabels(const RuleDescription& rule) {
    const tools::Quantity* quantity = rule.quantity;
    if (quantity == nullptr || quantity->objectLabel == nullptr) {
        return {};
    }
    return {{quantity->objectLabel, tools::objectLabelValue(*quantity, rule.object)}};
}

// What the alerts of a rule quote and the rule's identity does not hold: its severity, its
// threshold and unit as the rule has them, what reaching it takes, its texts. They change
// only with the rule, so that they make no new series from round to round.
Labels ruleInfoLabels(const RuleDescription& rule) {
    Labels labels = ruleLabels(rule);
    // A max_retry below 1 counts as 1, and a negative min_check as 0, as the policy has it.
    const std::pair<const char*, std::string> more[] = {
        {"severity", rule.severity},
        {"threshold", std::to_string(rule.threshold)},
        {"unit", rule.unit},
        {"checks", std::to_string(std::max(rule.maxRetry, 1))},
        {"interval", std::to_string(std::max(rule.minCheck, 0))},
        {"display_name", rule.displayName},
        {"description", rule.description},
        {"runbook_url", rule.runbookUrl},
    };
    for (const auto& [name, value] : more) {
        // An empty label is no label to Prometheus; a label's value must be UTF-8, which a
        // hand-edited description need not be.
        if (!value.empty()) {
            labels.emplace_back(name,
                                tools::isValidUtf8(value) ? value : tools::escapeNonUtf8(value));
        }
    }
    return labels;
}

// The order of the labels is kept as given. It matters to objectFigures, which compares label sets
// by this text. Names are written as they are; only values are escaped.
std::string formatLabels(const Labels& labels) {
    if (labels.empty()) {
        return "";
    }
    std::string out = "{";
    for (const auto& [name, value] : labels) {
        // The opening brace is the one character there at the start, so the comma comes from the
        // second label on: {rule="r1",kind="service"}.
        if (out.size() > 1) {
            out += ",";
        }
        out += name + "=\"" + escape(value, true) + "\"";
    }
    return out + "}";
}

std::string formatSampleValue(double value) {
    char buf[64];
    return std::string(buf, formatSampleValue(buf, sizeof buf, value));
}

namespace {

// The round's exposition, to `write` in pieces, or else whole into `whole`.
void exposeRound(const RoundFigures& round, const ExpositionSink* write, std::string& whole);

}  // namespace

std::string renderExposition(const RoundFigures& round) {
    std::string text;
    exposeRound(round, nullptr, text);
    return text;
}

void writeExposition(const RoundFigures& round, const ExpositionSink& write) {
    std::string unused;
    exposeRound(round, &write, unused);
}

namespace {

void exposeRound(const RoundFigures& round, const ExpositionSink* write, std::string& whole) {
    Exposition out;
    std::map<const tools::Quantity*, QuantityFamilies> quantities;
    for (const ObjectFigure& figure : objectFigures(round)) {
        const tools::Quantity& quantity = *figure.rule->quantity;
        QuantityFamilies& families = quantities[&quantity];
        if (families.value == nullptr) {
            const std::string family = quantity.family;
            families.value = &out.family(family, quantity.help);
            families.available =
                &out.family(family + "_available", "Whether the monitor's last round measured " +
                                                       family + " (1), or not (0).");
            families.reason = &out.family(
                family + "_unavailable_reason",
                "Why the monitor's last round has no value of " + family + ", while it has none.");
        }
        // One label set whatever the value, so that a flap makes no new series; the reason
        // is a series of its own, there only while the value is missing.
        const std::string* labels = &figure.rule->objectLabels;
        if (figure.value) {
            families.value->samples.push_back({labels, *figure.value});
        }
        families.available->samples.push_back({labels, figure.value ? 1.0 : 0.0});
        if (!figure.value) {
            Labels reason = objectLabels(*figure.rule);
            reason.emplace_back("reason", figure.reason);
            families.reason->samples.push_back({out.keep(formatLabels(reason)), 1.0});
        }
    }
    // Kept until the text is written.
    const std::shared_ptr<const RuleLines> lines = ruleLines(round);
    out.family("zantoperfevent_rule_threshold",
               "The rule's threshold, in the base unit of its quantity.")
        .lines = &lines->thresholds;
    Family& marks =
        out.family("zantoperfevent_rule_reached",
                   "Whether the rule is marked reached in the shared rule-reached state.");
    Family& runs = out.family("zantoperfevent_rule_consecutive_checks",
                              "Consecutive checks of the rule at or above its threshold.");
    Family& values =
        out.family("zantoperfevent_rule_value",
                   "The rule's last value, in the base unit of its quantity, while it has one.");
    out.family("zantoperfevent_rule_info",
               "The rule's texts and settings as its alerts quote them; always 1.")
        .lines = &lines->infos;
    for (Family* family : {&marks, &runs, &values}) {
        family->samples.reserve(round.rules.size());
    }
    for (const RuleFigures& figures : round.rules) {
        const RuleDescription& rule = *figures.rule;
        if (!tools::ruleNamesAreText(rule.name, rule.object, "the exposition")) {
            continue;
        }
        // Formatted once, when the rules were loaded; the round's model outlives the text.
        const std::string* labels = &rule.labels;
        if (figures.segmentState) {
            marks.samples.push_back({labels, *figures.segmentState ? 1.0 : 0.0});
        }
        runs.samples.push_back({labels, static_cast<double>(figures.run)});
        if (rule.quantity != nullptr && figures.measurement.value) {
            values.samples.push_back(
                {labels, tools::toBaseUnit(*rule.quantity, *figures.measurement.value)});
        }
    }
    out.add("zantoperfevent_monitor_last_round_timestamp_seconds",
            "When the monitor's last round started, in seconds since the epoch.", "",
            round.startedAt);
    out.add("zantoperfevent_monitor_last_round_duration_seconds",
            "How long the monitor's last round took.", "", round.durationSeconds);
    out.add("zantoperfevent_monitor_interval_seconds", "The monitor's interval between rounds.", "",
            round.intervalSeconds);
    out.add("zantoperfevent_appliance_info", "The appliance that this monitor watches.",
            formatLabels({{"appliance", round.appliance}, {"version", round.version}}), 1.0);
    for (const OutboxFigures& outbox : round.outboxes) {
        const std::string labels = formatLabels({{"receiver", outbox.receiver}});
        out.add("zantoperfevent_outbox_entries", "Events waiting in a delivery's outbox.", labels,
                static_cast<double>(outbox.entries));
        out.add("zantoperfevent_outbox_bytes",
                "The size of the events waiting in a delivery's outbox.", labels,
                static_cast<double>(outbox.bytes));
        out.addCounter(
            "zantoperfevent_outbox_dropped_total",
            "Events dropped from a full outbox, oldest first, since the monitor started.",
            static_cast<double>(outbox.dropped), labels);
        out.addCounter("zantoperfevent_outbox_corrupt_total",
                       "Outbox entries set aside as unreadable since the monitor started.",
                       static_cast<double>(outbox.corrupt), labels);
        out.addCounter("zantoperfevent_outbox_write_failures_total",
                       "Rounds whose events could not be written to a delivery's outbox "
                       "since the monitor started.",
                       static_cast<double>(outbox.writeFailures), labels);
        out.add("zantoperfevent_outbox_unwritten_entries",
                "Events of a delivery's outbox that wait in memory only, their write failed.",
                labels, static_cast<double>(outbox.unwritten));
        out.add("zantoperfevent_outbox_last_write_duration_seconds",
                "How long the last round's write and sync of a delivery's outbox took.", labels,
                outbox.lastWriteSeconds);
    }
    if (round.historyWriteSeconds) {
        out.add("zantoperfevent_history_last_write_duration_seconds",
                "How long the last round's write of the history took.", "",
                *round.historyWriteSeconds);
    }
    if (round.historyWriteFailures) {
        out.addCounter(
            "zantoperfevent_history_write_failures_total",
            "Updates of the rules' history databases that failed since the monitor started.",
            static_cast<double>(*round.historyWriteFailures));
        out.add("zantoperfevent_history_failing_rules",
                "Rules whose last update of their history database failed.", "",
                static_cast<double>(round.historyFailingRules));
        out.addCounter("zantoperfevent_history_lost_updates_total",
                       "Updates of the rules' history never handed to rrdcached (it did not "
                       "answer, or the writer fell behind) since the monitor started.",
                       static_cast<double>(round.historyLostUpdates));
        out.add("zantoperfevent_history_queued_updates",
                "Updates of the rules' history waiting for the history's writer.", "",
                static_cast<double>(round.historyQueuedUpdates));
        out.add("zantoperfevent_history_batches_in_flight",
                "Rounds' batches of history updates being sent to rrdcached.", "",
                static_cast<double>(round.historyBatchesInFlight));
        out.add("zantoperfevent_history_last_batch_duration_seconds",
                "The history writer's time on the last round's batch of updates.", "",
                round.historyLastBatchSeconds);
        out.addCounter("zantoperfevent_history_batch_duration_seconds_total",
                       "The history writer's time on the rounds' batches since the monitor "
                       "started.",
                       round.historyBatchSeconds);
        out.addCounter("zantoperfevent_history_batches_total",
                       "Rounds' batches of history updates sent to rrdcached since the monitor "
                       "started.",
                       static_cast<double>(round.historyBatches));
    }
    out.add("zantoperfevent_resource_monitor_up",
            "Whether the resource-monitoring service answered during the last round.", "",
            round.serviceAnswered ? 1.0 : 0.0);
    out.render(write, whole);
}

}  // namespace

}  // namespace zpe::monitor
