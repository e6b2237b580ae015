// zantoperfevent value KIND [NAME] RESOURCE: one measurement, now.

#include <cstdio>

#include "command.h"
#include "measure.h"
#include "objects.h"
#include "output.h"
#include "units.h"

namespace zpe::cli {

namespace {

// The exit status follows the measurement, not the printing: no value still prints a complete
// answer, as text or JSON, but returns kExitFailure. The arguments are checked before
// measureValue() runs, so a mistyped one does not cost the seconds that some measurements take.
int valueCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(2, 3, "KIND [NAME] RESOURCE");
    const std::vector<std::string>& words = args.positionals();
    const tools::KindInfo& kind = tools::parseKind(words[0], "KIND");
    // Two words mean KIND RESOURCE, three mean KIND NAME RESOURCE. The count check above admits
    // both for every kind, so a surplus NAME is caught here. The reverse case, a kind that needs a
    // name but got two words, goes on with an empty name to checkObject().
    if (!kind.needsName && words.size() == 3) {
        throw tools::UsageError(std::string("too many arguments: kind ") + kind.name +
                                " takes no NAME, only RESOURCE");
    }
    const std::string name = words.size() == 3 ? words[1] : "";
    // RESOURCE is the last word with or without a NAME. It is parsed for the kind, so the kind has
    // to be known first.
    const int resource = tools::parseResourceOf(kind, words.back(), "RESOURCE");
    tools::checkObject(kind, name, resource);

    const tools::Measurement measured = measureValue(kind, name, resource);
    if (args.has("json")) {
        Json::Value result = tools::objectToJson(static_cast<int>(kind.kind), name, resource);
        tools::addMeasurementToJson(measured, result);
        tools::printJson(ctx.out, result);
    } else if (!measured.value) {
        std::fprintf(ctx.out, "no value: %s\n", measured.reason.text.c_str());
    } else {
        // A count has no unit to write after it ("2", not "2 count").
        std::string line = tools::formatValue(*measured.value);
        if (measured.unit != tools::Unit::Count) {
            line += std::string(" ") + tools::unitSymbol(measured.unit);
        }
        // The digest goes after the count on the same line, so a count of 2 prints as "2", a blank
        // and the digest.
        if (!measured.digest.empty()) {
            line += " " + measured.digest;
        }
        std::fprintf(ctx.out, "%s\n", line.c_str());
    }
    return measured.value ? tools::kExitOk : tools::kExitFailure;
}

}  // namespace

int runValue(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "value KIND [NAME] RESOURCE [--json]",
         "Measures one resource of one object now and prints the value and its unit, or\n"
         "\"no value:\" and the reason, with exit status 1. For crash dumps the digest of the\n"
         "dump list follows the count. CPU and disk I/O of a service take 3 seconds.\n\n"
         "  KIND      system, volume, lun, service or internal (or 0 to 4)\n"
         "  NAME      the volume's path, the LUN's or the service's name\n"
         "  RESOURCE  by name or by its number 0 to 10, with its unit:\n" +
             tools::resourceUnitHelp(12) +
             "\n"
             "  --json    print {\"kind\", \"type\", \"object\", \"resource\", "
             "\"resource_number\",\n"
             "            \"unit\", \"value\" (null for no value), \"measured_at\", and "
             "\"reason\"\n"
             "            and \"reason_text\" for no value, \"digest\" for crash dumps}\n",
         {{"json", false}},
         valueCommand,
         {"value system memory", "value service web cpu --json"}},
    };
    return runFamily(ctx, "value", "", commands, args);
}

}  // namespace zpe::cli
