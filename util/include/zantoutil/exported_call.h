#ifndef ZPE_UTIL_EXPORTED_CALL_H
#define ZPE_UTIL_EXPORTED_CALL_H

// The boundary of an exported C function: no C++ exception may cross it, since a C caller
// cannot catch one and the runtime would abort the whole process. Every exported C call
// runs its body through guardExportedCall.

#include <exception>
#include <utility>

namespace zpe {

// Logs "exported_call:<line> <call> stopped by an exception: <what>" at priority 3.
// `what` is null for an exception that is not a std::exception.
void logEscapedException(const char* call, const char* what) noexcept;

// Runs body() and returns what it returns. An exception that body() lets out is logged,
// naming `call`, and the call returns `failure`, its documented failure value, instead.
// body() must not have written the call's output parameters before it can throw, or must
// accept that they hold a partial result on failure.
template <typename Result, typename Body>
Result guardExportedCall(const char* call, Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        logEscapedException(call, e.what());
    } catch (...) {
        logEscapedException(call, nullptr);
    }
    return failure;
}

}  // namespace zpe

#endif  // ZPE_UTIL_EXPORTED_CALL_H
