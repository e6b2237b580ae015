/*
 * Turns the words after a family name into one call of a command's run function. A family's table
 * is either a single nameless command, which receives all the words, or named commands picked by
 * the first word. The remaining words are parsed against the chosen command's own options, and a
 * help request is answered before run is called. Usage mistakes leave as exceptions, while the int
 * returned is either the help's success status or whatever run gave back.
 */
#include "command.h"

namespace zpe::cli {

namespace {

void printCommandHelp(std::FILE* out, const Command& command) {
    // The help text is printed as it stands, so it must end with its own newline for a blank line
    // to set off the -h line.
    std::fprintf(out, "Usage: zantoperfevent %s\n\n%s", command.synopsis.c_str(),
                 command.help.c_str());
    std::fprintf(out, "\n  -h, --help  show this help\n");
    if (!command.examples.empty()) {
        std::fprintf(out, "\nExample%s:\n", command.examples.size() == 1 ? "" : "s");
        for (const std::string& example : command.examples) {
            std::fprintf(out, "  zantoperfevent %s\n", example.c_str());
        }
    }
}

void printFamilyHelp(std::FILE* out, const std::string& family, const std::string& familyHelp,
                     const std::vector<Command>& commands) {
    std::fprintf(out, "Usage: zantoperfevent %s COMMAND [OPTION]...\n\n%s\nCommands:\n",
                 family.c_str(), familyHelp.c_str());
    for (const Command& command : commands) {
        std::fprintf(out, "  %s\n", command.synopsis.c_str());
    }
    std::fprintf(out, "\n'zantoperfevent %s COMMAND --help' describes one command.\n",
                 family.c_str());
}

}  // namespace

std::string unknownCommandText(const std::string& typed, const std::vector<std::string>& names) {
    const std::string nearest = nearestName(typed, names);
    return "unknown command '" + typed + "'" +
           (nearest.empty() ? "" : "; did you mean '" + nearest + "'?");
}

int runFamily(Context& ctx, const std::string& family, const std::string& familyHelp,
              const std::vector<Command>& commands, const std::vector<std::string>& args) {
    const Command* command = nullptr;
    std::vector<std::string> rest;
    // A nameless command has no word to strip: "events --since 15m" arrives here as "--since",
    // "15m" and is parsed whole. Empty args are fine on this path, whereas a family of named
    // commands rejects them.
    if (commands.size() == 1 && commands[0].name.empty()) {
        command = &commands[0];
        rest = args;
    } else {
        if (args.empty()) {
            throw tools::UsageError("missing command");
        }
        if (args[0] == "--help" || args[0] == "-h") {
            printFamilyHelp(ctx.out, family, familyHelp, commands);
            return tools::kExitOk;
        }
        // The loop runs to the end, so if two entries shared a name the later one would win.
        for (const Command& candidate : commands) {
            if (candidate.name == args[0]) {
                command = &candidate;
            }
        }
        if (command == nullptr) {
            std::vector<std::string> names;
            names.reserve(commands.size());
            for (const Command& candidate : commands) {
                names.push_back(candidate.name);
            }
            throw UnknownCommandError(unknownCommandText(args[0], names));
        }
        rest.assign(args.begin() + 1, args.end());
    }
    const ParsedArgs parsed = parseArgs(rest, command->options);
    // Checked before run so that help works without the positionals a command demands, as in
    // "history --help" with no RULE. Parsing comes first, though, so a mistake it finds beside
    // --help is still reported as an error.
    if (parsed.has("help")) {
        printCommandHelp(ctx.out, *command);
        return tools::kExitOk;
    }
    return command->run(ctx, parsed);
}

}  // namespace zpe::cli
