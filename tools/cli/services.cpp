// zantoperfevent services [--lang CODE]: the service catalogue.

#include <zantoperfevent/GConfig.h>
#include <zantoperfevent/ValueGetterService.h>

#include <unistd.h>

#include <cstdio>

#include "command.h"
#include "output.h"
#include "service_names.h"

namespace zpe::cli {

namespace {

constexpr const char* kGroupFile = "/usr/zanto/etc/zantoservice.d/group_config.setting";
constexpr const char* kDefaultLanguage = "en";
constexpr const char* kTextsRoot = "/usr/zanto/zantoman/webman/texts/";

// GConfig answers by name; the names are the members of its "services" table. Read
// through a const reference: a non-const lookup would add the member it looks for.
std::vector<std::string> catalogueServiceNames(const GConfig& catalogue) {
    const Json::Value& config = catalogue._config;
    // A missing or misshapen table gives an empty list, not an error. The order of the tests
    // matters: jsoncpp treats a lookup by name in, say, an array or a string as an error, while a
    // name missing from an object gives null, which the second isObject() turns away.
    if (!config.isObject() || !config["services"].isObject()) {
        return {};
    }
    return config["services"].getMemberNames();
}

// The control groups that the service configuration gives the service: those that its
// measurements sample.
std::vector<std::string> serviceCgroups(const std::string& service) {
    // Only `_cgroups` is read from the getter; no value is asked of it here. The list is returned
    // by value because the getter ends with this function.
    const ZANTO_PERF_EVENT::ValueGetterService getter(
        service, ZANTO_PERF_EVENT::ZANTOPERFEVENT_RESOURCE_MEMORY);
    return getter._cgroups;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += text.empty() ? "" : ",";
        text += item;
    }
    return text;
}

// Builds the table or the JSON array in one pass over the names and prints it after the loop, so
// an exception on the way leaves no partial list in ctx.out.
int servicesCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    const std::string language = args.value("lang").value_or(kDefaultLanguage);
    // The code becomes one path component below kTextsRoot. A slash or a dot name could lead out
    // of that directory, and an empty code would name the directory itself, so the access() test
    // below would check the wrong thing.
    if (language.empty() || language.find('/') != std::string::npos || language == "." ||
        language == "..") {
        throw tools::UsageError("--lang: '" + language + "' is not a language code");
    }
    // The library falls back to a service's own name, silently, when the language has no
    // texts: a language code mistyped would show raw names with no word why.
    const std::string texts = kTextsRoot + language;
    // Missing texts do not end the command. The warning goes to standard error, apart from the
    // list in ctx.out.
    if (access(texts.c_str(), R_OK) != 0) {
        std::fprintf(stderr,
                     "zantoperfevent services: warning: no texts for language '%s' at %s: "
                     "services show their own names\n",
                     language.c_str(), texts.c_str());
    }
    GConfig catalogue;
    if (!catalogue.getConfig()) {
        throw tools::Failure(std::string("cannot read the service catalogue ") + kGroupFile);
    }
    const bool json = args.has("json");
    const bool all = args.has("all");
    // Typed as an array from the start, so that a catalogue with no service to list prints [] and
    // not null.
    Json::Value list(Json::arrayValue);
    tools::Table table({"SERVICE", "DISPLAY NAME", "GROUP", "GROUP NAME", "CGROUPS"});
    for (const std::string& name : catalogueServiceNames(catalogue)) {
        // A skipped service is dropped before its control groups are looked up. With --all it
        // stays, and only the JSON form marks it, by its `skip` member; the table has no column
        // for it.
        const bool skip = catalogue.servSkip(name);
        if (skip && !all) {
            continue;
        }
        const std::string group = catalogue.servGroupNameGet(name);
        const std::vector<std::string> cgroups = serviceCgroups(name);
        if (!json) {
            // The cells follow the order of the column titles given to the table above; a change
            // to one needs the same change to the other.
            table.addRow({name, tools::serviceDisplayName(name, language), group,
                          catalogue.groupDisplayNameGet(group), joined(cgroups)});
            continue;
        }
        Json::Value entry(Json::objectValue);
        entry["name"] = name;
        entry["display_name"] = tools::serviceDisplayName(name, language);
        entry["group"] = group;
        entry["group_display_name"] = catalogue.groupDisplayNameGet(group);
        entry["skip"] = skip;
        entry["icon"] = catalogue.servIconGet(name);
        // Set before the loop, so that a service without control groups shows an empty array
        // instead of lacking the member.
        entry["cgroups"] = Json::Value(Json::arrayValue);
        for (const std::string& cgroup : cgroups) {
            entry["cgroups"].append(cgroup);
        }
        entry["include_cgroups"] = catalogue.servIncudeCgroup(name);
        entry["exclude_cgroups"] = catalogue.servExcludeCgroup(name);
        list.append(entry);
    }
    if (json) {
        tools::printJson(ctx.out, list);
    } else {
        table.print(ctx.out);
    }
    return tools::kExitOk;
}

}  // namespace

int runServices(Context& ctx, const std::vector<std::string>& args) {
    const std::vector<Command> commands = {
        {"",
         "services [--lang CODE] [--all] [--json]",
         std::string("Lists the services of the service catalogue ") + kGroupFile +
             ",\nwith their display names, groups and control groups (from the service\n"
             "configuration).\n\n"
             "  --lang CODE  language of the display names (default en)\n"
             "  --all        list the services marked to be skipped too\n"
             "  --json       print a JSON array of services\n",
         {{"lang", true}, {"all", false}, {"json", false}},
         servicesCommand,
         {"services --lang fr"}},
    };
    return runFamily(ctx, "services", "", commands, args);
}

}  // namespace zpe::cli
