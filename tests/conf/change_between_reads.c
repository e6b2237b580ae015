// Preloaded into a reader of the rule store: at the reader's first look at the set intent
// (an lstat of its path), runs the shell command ZPE_CHANGE_BETWEEN_READS to its end
// first. A reader looks at the intent only after it has read the rule file, so the
// command's change lands between the two reads, where another process's change can.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char kIntentPath[] = "/usr/zanto/etc/zantoperfevent.conf.set";

int lstat(const char* path, struct stat* st) {
    typedef int (*Lstat)(const char*, struct stat*);
    static Lstat real = NULL;
    if (real == NULL) {
        /* ISO C has no cast from an object pointer to a function pointer: copy the bytes. */
        void* symbol = dlsym(RTLD_NEXT, "lstat");
        memcpy(&real, &symbol, sizeof(real));
    }
    const char* command = getenv("ZPE_CHANGE_BETWEEN_READS");
    if (command != NULL && strcmp(path, kIntentPath) == 0) {
        char* copy = strdup(command);
        /* Once, and not again in the command's own processes, which inherit the shim. */
        unsetenv("ZPE_CHANGE_BETWEEN_READS");
        if (copy != NULL) {
            (void)!system(copy);
            free(copy);
        }
    }
    return real(path, st);
}
