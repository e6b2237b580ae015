#ifndef ZPE_CLI_ARGS_H
#define ZPE_CLI_ARGS_H

// Argument parsing of the zantoperfevent tool: long options ("--name VALUE",
// "--name=VALUE", or a flag), positional arguments, "--" to end the options, and checked
// conversions of option values. Every mistake is a UsageError whose message names the
// option and the text that was given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversions.h"
#include "errors.h"

namespace zpe::cli {

// A family's command that does not exist: its help would repeat the error, so the message
// points at the family's help instead.
class UnknownCommandError : public tools::UsageError {
  public:
    using tools::UsageError::UsageError;
};

struct OptionDef {
    std::string name;  // without the leading "--"
    bool takesValue = false;
};

class ParsedArgs {
  public:
    bool has(const std::string& name) const { return _values.count(name) != 0; }
    // The option's value, or nullopt when it was not given (or is a flag).
    std::optional<std::string> value(const std::string& name) const;
    // Every value of an option that may be given more than once, in the order given.
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return _positionals; }

    // Fails unless there are between `min` and `max` positional arguments; `what` names
    // them for the message ("NAME", "KIND [NAME] RESOURCE").
    void expectPositionals(size_t min, size_t max, const std::string& what) const;

  private:
    // Takes the long option args[at] ("--name", "--name=VALUE", or "--name VALUE"); returns
    // the index of the last argument it took.
    size_t addLongOption(const std::vector<std::string>& args, size_t at,
                         const std::vector<OptionDef>& options);
    friend ParsedArgs parseArgs(const std::vector<std::string>& args,
                                const std::vector<OptionDef>& options);
    std::map<std::string, std::optional<std::string>> _values;
    std::multimap<std::string, std::string> _all;
    std::vector<std::string> _positionals;
};

// The one of `names` nearest to `typed` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours, one each), for a "did you mean" after a slip of the
// hand; empty when none lies within a third of its length (at least 1, at most 2), so that
// an unrelated word gets no suggestion.
std::string nearestName(const std::string& typed, const std::vector<std::string>& names);

// Parses `args` against `options`; "--help" and "-h" are always accepted as the flag "help".
// A repeated option keeps its last value in value(), and every value in values().
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options);

}  // namespace zpe::cli

#endif  // ZPE_CLI_ARGS_H
