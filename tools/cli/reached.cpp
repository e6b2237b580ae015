// zantoperfevent reached init|set|clear|query|list|destroy: the shared rule-reached state.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <zantoperfevent/rule_reached.h>
#include <zantoutil/log.h>

#include <cerrno>
#include <cstdio>

#include "command.h"
#include "objects.h"
#include "output.h"
#include "rule_records.h"
#include "segment.h"
#include "text.h"

namespace zpe::cli {

namespace {

// Inspects and changes, from the command line, the shared memory segment that records which rules
// are reached. runReached maps each subcommand to a handler, and what one invocation leaves for
// the next lives in that segment. set, clear, query and list insist that the segment exists before
// they touch it, whereas init creates it and destroy accepts its absence as success. Handlers
// report trouble by throwing Failure and write their result to ctx.out, as text or as JSON.
const char* const kNoSegment =
    "no rule-reached segment (key 6690); 'zantoperfevent reached init' creates it";

// Called ahead of the library calls so that a missing segment gets a message naming the command
// that creates it. It tests existence alone: a segment that exists but cannot be read passes here
// and fails in the library call that follows.
void requireSegment() {
    if (!tools::segmentExists()) {
        throw tools::Failure(kNoSegment);
    }
}

// A query that tells a failure from "not reached", and never writes: any user who may
// read the segment may ask.
bool queryReached(const std::string& key) {
    bool reached = false;
    // The return code says whether the read worked and `reached` holds the answer, which counts
    // only when the code is 0. Merging the two would print "not reached" for a segment that cannot
    // be read.
    if (ZANTOPerfEventRuleReachedQuery(key.c_str(), &reached) != 0) {
        throw tools::Failure(tools::segmentFailureText("cannot read the rule-reached segment"));
    }
    return reached;
}

// Prints a result of one member. Text and value are separate because their wording differs:
// destroying nothing prints "no rule-reached segment" as text but {"segment": "absent"} as JSON.
void printResult(Context& ctx, bool json, const char* member, const std::string& text,
                 const Json::Value& value) {
    if (json) {
        Json::Value result(Json::objectValue);
        result[member] = value;
        tools::printJson(ctx.out, result);
    } else {
        std::fprintf(ctx.out, "%s\n", text.c_str());
    }
}

int initCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    // Every path below must set this or throw, since it is appended to a std::string further down
    // and a null pointer there is undefined behaviour. A new SegmentSetup value needs its own
    // case.
    const char* outcome = nullptr;
    if (args.has("reset")) {
        // Success of the allocation is not taken as enough: the segment must also be readable
        // afterwards. This path reports "reset" whether or not a segment existed before.
        if (ZANTOPerfEventAllocShm() != 0 || !tools::segmentReadable()) {
            throw tools::Failure(
                tools::segmentFailureText("cannot create the rule-reached segment"));
        }
        outcome = "reset";
    } else {
        switch (tools::setUpSegment(false)) {
            case tools::SegmentSetup::Existing:
                outcome = "kept";
                break;
            case tools::SegmentSetup::Created:
                outcome = "created";
                break;
            case tools::SegmentSetup::Reset:
                outcome = "reset";
                break;
            case tools::SegmentSetup::Busy: {
                std::string holders;
                // setUpSegment has already found the lock busy, so the return value is not needed;
                // the call is made to fill `holders` for the message.
                tools::accessLockBusy(holders);
                throw tools::Failure(tools::accessLockBusyText(holders) + "; try again later");
            }
        }
    }
    const std::string text = std::string("rule-reached segment ") + outcome;
    printResult(ctx, args.has("json"), "segment", text, outcome);
    return tools::kExitOk;
}

// Shared by set and clear, which differ only in `reached`. The key is not looked up in the rule
// file, so a key that names no rule can be marked as well.
int markCommand(Context& ctx, const ParsedArgs& args, bool reached) {
    args.expectPositionals(1, 1, "KEY");
    const std::string& key = args.positionals()[0];
    requireSegment();
    if (ZANTOPerfEventRuleReachedUpdate(key.c_str(), reached) != 0) {
        throw tools::Failure(
            tools::segmentFailureText("cannot mark '" + key + "' in the rule-reached segment"));
    }
    // The output repeats the request after a successful update; the state is not read back.
    // `reached set 0__0_0` prints "0__0_0 reached".
    if (args.has("json")) {
        Json::Value result(Json::objectValue);
        result["rule"] = key;
        result["reached"] = reached;
        tools::printJson(ctx.out, result);
    } else {
        std::fprintf(ctx.out, "%s %s\n", key.c_str(), reached ? "reached" : "cleared");
    }
    return tools::kExitOk;
}

int queryCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(1, 1, "KEY");
    const std::string& key = args.positionals()[0];
    requireSegment();
    // The segment is read before the rule file, so a failure to read the state ends the command
    // before any warning about the name.
    const bool reached = queryReached(key);
    // Any text is a key of the segment, but a key that names no rule is most often a typo:
    // say so, without changing the answer that scripts read.
    const bool known = tools::getRule(key).has_value();
    if (!known) {
        // Goes to standard error in both output modes, which keeps standard output parseable. With
        // --json the same fact is also in "rule_exists".
        std::fprintf(stderr, "zantoperfevent reached query: warning: no rule named '%s' in %s\n",
                     key.c_str(), kRuleFile);
    }
    if (args.has("json")) {
        Json::Value result(Json::objectValue);
        result["rule"] = key;
        result["reached"] = reached;
        result["rule_exists"] = known;
        tools::printJson(ctx.out, result);
    } else {
        std::fprintf(ctx.out, "%s\n", reached ? "reached" : "not reached");
    }
    return tools::kExitOk;
}

// Walks the rule file, not the segment, so a key that was marked without having a rule does not
// appear; `reached query KEY` still answers for it. Printing waits until the loop is over, so a
// failed query leaves no partial list behind.
int listCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    requireSegment();
    const bool json = args.has("json");
    // Starting as an array makes an empty rule file print as an empty array rather than null.
    Json::Value list(Json::arrayValue);
    tools::Table table({"RULE", "OBJECT", "RESOURCE", "ENABLE", "STATE"});
    for (const ZANTOPERFEVENT_CONF_SETTING& rule : tools::listRules()) {
        // Each rule is a separate query, so the list is no snapshot: a monitor may mark rules
        // while it is being built.
        const bool reached = queryReached(rule.name);
        if (json) {
            Json::Value entry = tools::ruleIdentityToJson(rule);
            entry["enable"] = rule.enable != 0;
            entry["reached"] = reached;
            list.append(entry);
            continue;
        }
        // Null for a type that no kind has. Such a rule is still listed, with its number in place
        // of the object: "type 42" for an unknown type 42.
        const tools::KindInfo* kind = tools::kindOfType(rule.type);
        table.addRow({rule.name,
                      kind != nullptr ? tools::describeObject(*kind, rule.service)
                                      : "type " + std::to_string(rule.type),
                      tools::resourceName(rule.resource), rule.enable != 0 ? "yes" : "no",
                      reached ? "reached" : "not reached"});
    }
    if (json) {
        tools::printJson(ctx.out, list);
    } else {
        table.print(ctx.out);
    }
    return tools::kExitOk;
}

int destroyCommand(Context& ctx, const ParsedArgs& args) {
    args.expectPositionals(0, 0, "no argument");
    const bool json = args.has("json");
    // Has to come first: the steps below may create a segment in order to destroy it, which would
    // turn "absent" into "destroyed".
    if (!tools::segmentExists()) {
        printResult(ctx, json, "segment", "no rule-reached segment", "absent");
        return tools::kExitOk;
    }
    // The library destroys the segment that this process last used or created: use it
    // (or, when its content cannot be read, create it anew), then destroy it.
    const bool recorded = tools::segmentReadable() || ZANTOPerfEventAllocShm() == 0;
    // Deallocation is attempted only if the library has a segment on record. Failure of either
    // step leads to removal through the system calls.
    if (!recorded || ZANTOPerfEventDeallocShm() != 0) {
        // Remove by the key what the library could not open.
        const int id = shmget(kSegmentKey, 0, 0);
        struct shmid_ds status {};
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) != 0) {
            // Only the segment's owner, its creator or root may remove it, whatever its mode.
            if (errno == EPERM && shmctl(id, IPC_STAT, &status) == 0) {
                throw tools::Failure("cannot destroy the rule-reached segment: it is uid " +
                                     std::to_string(status.shm_perm.uid) +
                                     "'s, and only its owner or root may destroy it: run as root");
            }
            throw tools::Failure(std::string("cannot destroy the rule-reached segment: ") +
                                 zpe::errnoText(errno).text);
        }
    }
    // Judges by the outcome rather than by the return codes, whichever way the removal went. A
    // segment that another process creates in between also counts as a failure.
    if (tools::segmentExists()) {
        throw tools::Failure("cannot destroy the rule-reached segment");
    }
    printResult(ctx, json, "segment", "rule-reached segment destroyed", "destroyed");
    return tools::kExitOk;
}

}  // namespace

int runReached(Context& ctx, const std::vector<std::string>& args) {
    // Each entry holds the name, usage line, help, options, handler and examples. The JSON shapes
    // in the help are written by hand and have to follow the members that the handlers set. set
    // and clear use small lambdas because markCommand takes one argument more than a handler does.
    const std::vector<Command> commands = {
        {"init",
         "reached init [--reset] [--json]",
         "Creates the rule-reached segment if there is none; an existing one keeps its\n"
         "state.\n\n"
         "  --reset  reset the state of an existing segment to no rule reached\n"
         "  --json   print {\"segment\": \"created\"|\"kept\"|\"reset\"}\n",
         {{"reset", false}, {"json", false}},
         initCommand,
         {"reached init"}},
        {"set",
         "reached set KEY [--json]",
         "Marks the rule KEY (a rule's section name) reached.\n\n"
         "  --json  print {\"rule\": KEY, \"reached\": true}\n",
         {{"json", false}},
         [](Context& c, const ParsedArgs& a) { return markCommand(c, a, true); },
         {"reached set 0__0_0"}},
        {"clear",
         "reached clear KEY [--json]",
         "Marks the rule KEY not reached.\n\n"
         "  --json  print {\"rule\": KEY, \"reached\": false}\n",
         {{"json", false}},
         [](Context& c, const ParsedArgs& a) { return markCommand(c, a, false); },
         {"reached clear 0__0_0"}},
        {"query",
         "reached query KEY [--json]",
         "Prints whether the rule KEY is marked reached (exit status 0 either way), with a\n"
         "warning on standard error when the rule file has no rule of that name.\n\n"
         "  --json  print {\"rule\": KEY, \"reached\": true|false, \"rule_exists\": "
         "true|false}\n",
         {{"json", false}},
         queryCommand,
         {"reached query 3_web_0_0 --json"}},
        {"list",
         "reached list [--json]",
         "Lists the rules of the rule file with their state in the segment.\n\n"
         "  --json  print a JSON array of {\"rule\", \"kind\", \"type\", \"object\", "
         "\"resource\",\n"
         "          \"resource_number\", \"unit\", \"level\", \"enable\", \"reached\"}\n",
         {{"json", false}},
         listCommand,
         {"reached list"}},
        {"destroy",
         "reached destroy [--json]",
         "Destroys the rule-reached segment and its state.\n\n"
         "  --json  print {\"segment\": \"destroyed\"|\"absent\"}\n",
         {{"json", false}},
         destroyCommand,
         {"reached destroy"}},
    };
    return runFamily(ctx, "reached",
                     "Reads and marks the rule-reached state in the shared segment (key 6690).\n",
                     commands, args);
}

}  // namespace zpe::cli
