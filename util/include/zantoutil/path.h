#ifndef ZPE_UTIL_PATH_H
#define ZPE_UTIL_PATH_H

#include <string_view>

namespace zpe {

// Whether `name` can be put into a path as one component without changing which folder the
// path names: not empty, not "." or "..", and no '/'. Names that come from callers (service,
// package and language names) pass this before they are joined into a path.
inline bool isPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace zpe

#endif  // ZPE_UTIL_PATH_H
