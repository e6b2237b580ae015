#ifndef ZPE_TOOLS_ERRORS_H
#define ZPE_TOOLS_ERRORS_H

// The errors of the zantoperfevent tool and its monitor. Bad usage is thrown as UsageError
// (exit status 2), a failure as Failure (exit status 1); main turns both into one message
// on standard error.

#include <stdexcept>

namespace zpe::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The command could not do its job; nothing was changed that its message does not name.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The command was not given what it needs; its message names the option or the text.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_ERRORS_H
