#ifndef ZPE_TOOLS_STORE_FAILURE_H
#define ZPE_TOOLS_STORE_FAILURE_H

// Why a call of the rule store failed, in words that say what to do. The store records
// the core library's error code of a failed call, and the system call below it leaves
// errno: both are read right after the call, before anything else can change them.

#include <string>

namespace zpe::tools {

struct StoreError {
    int code = 0;    // the core library's error code, 0 when none was recorded
    int errnum = 0;  // errno right after the call
};

// Clears the recorded error code, so that a call that fails without recording one (the
// list call, which gives null for "no rules" too) can be told from one that did.
void clearStoreError();
// The error code and errno of the call that just returned.
StoreError takeStoreError();

// "permission denied on /usr/zanto/etc: run as root", "/usr/zanto/etc/zantoperfevent.conf
// is not a regular file", ... Empty when `error` records no failure.
std::string storeFailureReason(const StoreError& error);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_STORE_FAILURE_H
