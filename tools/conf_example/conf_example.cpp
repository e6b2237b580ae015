// zantoperfevent-conf-example: adds, lists, changes and deletes performance-event rules in
// the real configuration file /usr/zanto/etc/zantoperfevent.conf and prints what it did.
// Its rules watch a service named after its own process id, so it touches no rule that it
// did not add, and it deletes what it added before it exits.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zantoperfevent/conf.h>

#include <zantoplatform/ztlib_public.h>

namespace {

void printRule(const char* what, const ZANTOPERFEVENT_CONF_SETTING& rule) {
    printf(
        "%-9s [%s] type=%d service=%s resource=%d level=%d threshold=%d max_retry=%d "
        "min_check=%d enable=%d hash=%s\n",
        what, rule.name, rule.type, rule.service, rule.resource, rule.level, rule.threshold,
        rule.max_retry, rule.min_check, rule.enable, rule.hash);
}

bool fail(const char* call, const char* name) {
    fprintf(stderr, "%s [%s] failed, error code 0x%04X\n", call, name, ZTLIBCErrGet());
    return false;
}

// Rule section name "%d_%s_%d_%d" of the rule's identity.
std::string sectionNameOf(const ZANTOPERFEVENT_CONF_SETTING& rule) {
    char name[4096];
    snprintf(name, sizeof(name), "%d_%s_%d_%d", rule.type, rule.service, rule.resource, rule.level);
    return name;
}

// Lists every rule and prints this program's own; returns how many of them there are.
int listOwnRules(const char* service) {
    ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
    int all = 0;
    int own = 0;
    for (const ZantoPerfEventConfSettingNode* node = list; node != nullptr; node = node->next) {
        ++all;
        if (strcmp(node->setting->service, service) == 0) {
            ++own;
            printRule("listed", *node->setting);
        }
    }
    ZANTOPerfEventConfListFree(list);
    printf("listed    %d rule(s) in the file, %d of them this program's\n", all, own);
    return own;
}

bool run(const char* service, std::vector<std::string>& added) {
    ZANTOPERFEVENT_CONF_SETTING cpu{};
    cpu.type = 1;
    snprintf(cpu.service, sizeof(cpu.service), "%s", service);
    cpu.resource = 0;
    cpu.level = 1;
    cpu.threshold = 80;
    cpu.max_retry = 3;
    cpu.min_check = 60;
    cpu.enable = 1;
    snprintf(cpu.hash, sizeof(cpu.hash), "example");
    ZANTOPERFEVENT_CONF_SETTING memory = cpu;
    memory.resource = 1;
    memory.threshold = 90;

    for (const ZANTOPERFEVENT_CONF_SETTING* rule : {&cpu, &memory}) {
        const std::string name = sectionNameOf(*rule);
        if (ZANTOPerfEventConfAdd(rule) != 0) {
            return fail("ZANTOPerfEventConfAdd", name.c_str());
        }
        added.push_back(name);
        printf("added     [%s]\n", name.c_str());
    }
    if (ZANTOPerfEventConfAdd(&cpu) != 0) {
        printf("refused   [%s] a second time, error code 0x%04X (exists already)\n",
               sectionNameOf(cpu).c_str(), ZTLIBCErrGet());
    }
    listOwnRules(service);

    // Change a rule: take the stored record, change fields, hand it back.
    ZANTOPERFEVENT_CONF_SETTING* stored = ZANTOPerfEventConfGet(added[0].c_str());
    if (stored == nullptr) {
        return fail("ZANTOPerfEventConfGet", added[0].c_str());
    }
    stored->threshold = 95;
    stored->enable = 0;
    const int changed = ZANTOPerfEventConfSet(stored);
    ZANTOPerfEventConfFree(stored);
    if (changed != 0) {
        return fail("ZANTOPerfEventConfSet", added[0].c_str());
    }
    printf("changed   [%s]: threshold 95, switched off\n", added[0].c_str());

    // Move a rule to another level: its section name changes with its identity.
    stored = ZANTOPerfEventConfGet(added[1].c_str());
    if (stored == nullptr) {
        return fail("ZANTOPerfEventConfGet", added[1].c_str());
    }
    stored->level = 2;
    const std::string moved = sectionNameOf(*stored);
    const int movedResult = ZANTOPerfEventConfSet(stored);
    ZANTOPerfEventConfFree(stored);
    if (movedResult != 0) {
        return fail("ZANTOPerfEventConfSet", moved.c_str());
    }
    printf("moved     [%s] to [%s]\n", added[1].c_str(), moved.c_str());
    added[1] = moved;
    listOwnRules(service);
    return true;
}

}  // namespace

int main() {
    // These machines may have no syslog daemon: show the library's log lines here too.
    openlog("zantoperfevent-conf-example", LOG_PERROR, LOG_USER);
    char service[64];
    snprintf(service, sizeof(service), "conf-example-%d", static_cast<int>(getpid()));
    printf("rules of service %s in /usr/zanto/etc/zantoperfevent.conf\n", service);

    std::vector<std::string> added;
    bool ok = run(service, added);
    for (const std::string& name : added) {
        if (ZANTOPerfEventConfDelete(name.c_str()) == 0) {
            printf("deleted   [%s]\n", name.c_str());
        } else {
            ok = fail("ZANTOPerfEventConfDelete", name.c_str());
        }
    }
    if (ok && listOwnRules(service) != 0) {
        ok = false;
    }
    printf("%s\n", ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}
