// Preloaded into a writer: kills it with SIGKILL right after its Nth rename that succeeds
// (ZPE_KILL_AFTER_RENAME=N), when one file has been replaced and the next has not yet.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int renamesLeft = -1;  // -1: not read yet

static void countRename(void) {
    if (renamesLeft < 0) {
        const char* text = getenv("ZPE_KILL_AFTER_RENAME");
        renamesLeft = text != NULL ? atoi(text) : 0;
    }
    if (renamesLeft > 0 && --renamesLeft == 0) {
        raise(SIGKILL);
    }
}

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) {
    typedef int (*RenameAt)(int, const char*, int, const char*);
    static RenameAt real = NULL;
    if (real == NULL) {
        /* ISO C has no cast from an object pointer to a function pointer: copy the bytes. */
        void* symbol = dlsym(RTLD_NEXT, "renameat");
        memcpy(&real, &symbol, sizeof(real));
    }
    const int result = real(oldDir, oldPath, newDir, newPath);
    if (result == 0) {
        countRename();
    }
    return result;
}

int rename(const char* oldPath, const char* newPath) {
    typedef int (*Rename)(const char*, const char*);
    static Rename real = NULL;
    if (real == NULL) {
        void* symbol = dlsym(RTLD_NEXT, "rename");
        memcpy(&real, &symbol, sizeof(real));
    }
    const int result = real(oldPath, newPath);
    if (result == 0) {
        countRename();
    }
    return result;
}
