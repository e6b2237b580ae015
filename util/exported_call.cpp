/*
 * Logs an exception caught by guardExportedCall, keeping a null `what` away from %s, where it
 * would be undefined.
 */
#include <zantoutil/exported_call.h>

#include <zantoutil/log.h>

namespace zpe {

void logEscapedException(const char* call, const char* what) noexcept {
    if (what != nullptr) {
        ZPE_LOG_ERR("%s stopped by an exception: %s", call, what);
    } else {
        ZPE_LOG_ERR("%s stopped by an exception of an unknown type", call);
    }
}

}  // namespace zpe
