/*
 * Sorts a command's arguments into positionals and options, checked against the option definitions
 * that the caller passes. parseArgs walks the list once and leaves long options to addLongOption,
 * which may use up the next argument as a value; the first option that does not fit ends the parse
 * with a UsageError. The accessors of ParsedArgs then read the result. nearestName stands apart
 * from this and finds the known word closest to a mistyped one.
 */
#include "args.h"

#include <algorithm>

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

// The optimal string alignment distance: Levenshtein's, with a swap of two neighbours
// ("lsit") counted as one slip, not two.
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
    // column 0 are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution});
            // For "lsit" and "list", d[3][3] comes from d[1][1] + 1 = 1, where two substitutions
            // would make 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string nearestName(const std::string& typed, const std::vector<std::string>& names) {
    // Arguments are short words; a long one is no slip of the hand, and would cost a
    // table of its length squared.
    constexpr size_t kLongestWord = 64;
    if (typed.size() > kLongestWord) {
        return "";
    }
    std::string nearest;
    // One more than the slips allowed, which are a third of the length but at least 1 and at most
    // 2: 3 letters allow 1, 6 or more allow 2.
    size_t best = std::min<size_t>(2, std::max<size_t>(1, typed.size() / 3)) + 1;
    for (const std::string& name : names) {
        const size_t distance = editDistance(typed, name);
        // Strictly less, so the earlier of two equally near names wins.
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

// A flag is stored without a value, so it gives nullopt here just as an absent option does.
std::optional<std::string> ParsedArgs::value(const std::string& name) const {
    const auto it = _values.find(name);
    if (it == _values.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Finds each value of a repeated option, where value() gives only the last.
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
        throw tools::UsageError("missing argument: expected " + what);
    }
    if (_positionals.size() > max) {
        throw tools::UsageError("unexpected argument " + quoted(_positionals[max]) + ": expected " +
                                what);
    }
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are positionals, and so is everything after the first
        // "--", a second "--" included.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed._positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Help is accepted without being in the caller's options.
            parsed._values["help"] = std::nullopt;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            // A negative number is a positional argument, not an option.
            if (arg[1] >= '0' && arg[1] <= '9') {
                parsed._positionals.push_back(arg);
                continue;
            }
            throw tools::UsageError("unknown option " + quoted(arg));
        }
        // The index that comes back is that of the last argument used, so the loop's own step
        // moves on to the next unread one.
        i = parsed.addLongOption(args, i, options);
    }
    return parsed;
}

size_t ParsedArgs::addLongOption(const std::vector<std::string>& args, size_t at,
                                 const std::vector<OptionDef>& options) {
    const std::string& arg = args[at];
    const size_t equals = arg.find('=');
    // In "--level=3" the equals sign is at 7, so 5 characters from position 2 give "level".
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const OptionDef* option = findOption(options, name);
    if (option == nullptr) {
        throw tools::UsageError("unknown option " + quoted("--" + name));
    }
    if (!option->takesValue) {
        if (equals != std::string::npos) {
            throw tools::UsageError("option --" + name + " takes no value");
        }
        _values[name] = std::nullopt;
        return at;
    }
    if (equals != std::string::npos) {
        // Split at the first equals sign: "--name=a=b" gives "a=b", and "--name=" gives an empty
        // value, not a missing one.
        _values[name] = arg.substr(equals + 1);
    } else if (at + 1 < args.size()) {
        // The next argument is taken as it stands, even when it begins with a dash.
        _values[name] = args[++at];
    } else {
        throw tools::UsageError("option --" + name + " needs a value");
    }
    _all.emplace(name, *_values[name]);
    return at;
}

}  // namespace zpe::cli
