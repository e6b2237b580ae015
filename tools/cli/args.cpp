#include "args.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zpe::cli {

namespace {

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

const OptionDef* findOption(const std::vector<OptionDef>& options, std::string_view name) {
    for (const OptionDef& option : options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    const auto it = _values.find(name);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> ParsedArgs::values(const std::string& name) const {
    std::vector<std::string> found;
    const auto [begin, end] = _all.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        found.push_back(it->second);
    }
    return found;
}

void ParsedArgs::expectPositionals(size_t min, size_t max, const std::string& what) const {
    if (_positionals.size() < min) {
        throw UsageError("missing argument: expected " + what);
    }
    if (_positionals.size() > max) {
        throw UsageError("unexpected argument " + quoted(_positionals[max]) + ": expected " + what);
    }
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed._positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            parsed._values["help"] = std::nullopt;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            // A negative number is a positional argument, not an option.
            if (arg[1] >= '0' && arg[1] <= '9') {
                parsed._positionals.push_back(arg);
                continue;
            }
            throw UsageError("unknown option " + quoted(arg));
        }
        const size_t equals = arg.find('=');
        const std::string name =
            arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionDef* option = findOption(options, name);
        if (option == nullptr) {
            throw UsageError("unknown option " + quoted("--" + name));
        }
        if (!option->takesValue) {
            if (equals != std::string::npos) {
                throw UsageError("option --" + name + " takes no value");
            }
            parsed._values[name] = std::nullopt;
            continue;
        }
        if (equals != std::string::npos) {
            parsed._values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            parsed._values[name] = args[++i];
        } else {
            throw UsageError("option --" + name + " needs a value");
        }
        parsed._all.emplace(name, *parsed._values[name]);
    }
    return parsed;
}

int parseInt(std::string_view text, const std::string& what) {
    std::string_view digits = text;
    // from_chars takes no leading '+'; accept it as people write it.
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
        throw UsageError(what + ": " + quoted(text) + " is not a whole number");
    }
    if (ec == std::errc::result_out_of_range) {
        throw UsageError(what + ": " + quoted(text) + " is out of range");
    }
    return value;
}

double parseSeconds(std::string_view text, const std::string& what) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw UsageError(what + ": " + quoted(text) + " is not a number of seconds");
    }
    constexpr double kDay = 86400.0;
    if (value <= 0.0 || value > kDay) {
        throw UsageError(what + ": " + quoted(text) + " must lie above 0 and at most 86400");
    }
    return value;
}

bool parseBool(std::string_view text, const std::string& what) {
    for (const char* yes : {"1", "yes", "true", "on"}) {
        if (text == yes) {
            return true;
        }
    }
    for (const char* no : {"0", "no", "false", "off"}) {
        if (text == no) {
            return false;
        }
    }
    throw UsageError(what + ": " + quoted(text) + " is not one of yes, no, 1, 0");
}

}  // namespace zpe::cli
