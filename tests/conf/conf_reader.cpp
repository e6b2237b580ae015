// Reads the rule store once, as any reader does, and prints what it found:
//
//   conf_reader get NAME      the threshold of the rule NAME, or "none"
//   conf_reader exists NAME   1 or 0
//   conf_reader list          the section name of every rule listed, one a line
//
// The set's tests run it with a shim preloaded that changes the store between its reads.

#include <zantoperfevent/conf.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "get") == 0) {
        ZANTOPERFEVENT_CONF_SETTING* rule = ZANTOPerfEventConfGet(argv[2]);
        if (rule == nullptr) {
            printf("none\n");
        } else {
            printf("%d\n", rule->threshold);
        }
        ZANTOPerfEventConfFree(rule);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "exists") == 0) {
        printf("%d\n", ZANTOPerfEventIsConfExisted(argv[2]));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        ZantoPerfEventConfSettingNode* list = ZANTOPerfEventConfListGet(nullptr);
        for (const ZantoPerfEventConfSettingNode* node = list; node != nullptr; node = node->next) {
            printf("%s\n", node->setting->name);
        }
        ZANTOPerfEventConfListFree(list);
        return 0;
    }
    fprintf(stderr, "usage: %s get NAME | exists NAME | list\n", argv[0]);
    return 2;
}
