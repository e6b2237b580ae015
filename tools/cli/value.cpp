// zantoperfevent value KIND [NAME] RESOURCE: one measurement, now.

#include <zantoperfevent/ValueGetter.h>

#include <cstdio>

#include "command.h"
#include "objects.h"
#include "output.h"

namespace zpe::cli {

namespace {

int valueCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(2, 3, "KIND [NAME] RESOURCE");
    const std::vector<std::string>& words = args.positionals();
    const KindInfo& kind = parseKind(words[0], "KIND");
    const std::string name = words.size() == 3 ? words[1] : "";
    const int resource = parseResource(words.back(), "RESOURCE");
    checkObject(kind, name, resource);

    const auto getter = makeGetter(kind.kind, name, resource);
    const std::string problem = getterProblem(kind.kind, *getter);
    if (!problem.empty()) {
        throw Failure(problem);
    }
    const double value = getter->GetValue();
    const bool crashDump = resource == ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_CRASH_DUMP &&
                           kind.kind == ObjectKind::Internal;
    const std::string digest = crashDump ? getter->GetHash() : "";

    if (args.has("json")) {
        Json::Value result(Json::objectValue);
        result["kind"] = kind.name;
        result["name"] = name;
        result["resource"] = resourceName(resource);
        result["resource_number"] = resource;
        result["value"] = valueToJson(value);
        if (crashDump) {
            result["digest"] = digest;
        }
        printJson(ctx.out, result);
    } else if (crashDump && !isNoValue(value)) {
        std::fprintf(ctx.out, "%s %s\n", formatValue(value).c_str(), digest.c_str());
    } else {
        std::fprintf(ctx.out, "%s\n", formatValue(value).c_str());
    }
    return isNoValue(value) ? kExitFailure : kExitOk;
}

}  // namespace

int runValue(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "value KIND [NAME] RESOURCE [--json]",
         "Measures one resource of one object now and prints the value; \"no value\", with\n"
         "exit status 1, when there is none. For crash dumps the digest of the dump list\n"
         "follows the count. CPU and disk I/O of a service take 3 seconds.\n\n"
         "  KIND      system, volume, lun, service or internal (or 0 to 4)\n"
         "  NAME      the volume's path, the LUN's or the service's name\n"
         "  RESOURCE  system: cpu, load1, load5, load15, memory\n"
         "            volume: any (its I/O utilisation)\n"
         "            lun: lun-first, lun-second\n"
         "            service: cpu, memory, disk-io\n"
         "            internal: root, tmp, crash-dump\n"
         "            or the resource's number 0 to 10\n\n"
         "  --json    print {\"kind\", \"name\", \"resource\", \"resource_number\", \"value\"\n"
         "            (null for no value), \"digest\" (crash dumps)}\n",
         {{"json", false}},
         valueCommand},
    };
    return runFamily(ctx, "value", "", commands, args);
}

}  // namespace zpe::cli
