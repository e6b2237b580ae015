// Sets one rule and exits 0 when the set returned 0, 1 when it failed:
//
//   conf_set_writer NAME TYPE SERVICE RESOURCE LEVEL THRESHOLD
//
// NAME is the section name of the rule replaced; the other fields are those of makeRule.
// The tests run it with a shim preloaded that kills it part-way, or without the
// capabilities that let root read any file. What it logs goes to standard error.

#include <zantoperfevent/conf.h>

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s NAME TYPE SERVICE RESOURCE LEVEL THRESHOLD\n", argv[0]);
        return 2;
    }
    openlog("conf_set_writer", LOG_PERROR, LOG_USER);
    ZANTOPERFEVENT_CONF_SETTING rule{};
    snprintf(rule.name, sizeof(rule.name), "%s", argv[1]);
    rule.type = atoi(argv[2]);
    snprintf(rule.service, sizeof(rule.service), "%s", argv[3]);
    rule.resource = atoi(argv[4]);
    rule.level = atoi(argv[5]);
    rule.threshold = atoi(argv[6]);
    snprintf(rule.hash, sizeof(rule.hash), "h%d", rule.threshold);
    rule.max_retry = 3;
    rule.min_check = 60;
    rule.enable = 1;
    return ZANTOPerfEventConfSet(&rule) == 0 ? 0 : 1;
}
