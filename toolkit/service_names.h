#ifndef ZPE_TOOLS_SERVICE_NAMES_H
#define ZPE_TOOLS_SERVICE_NAMES_H

// The names that people read for a service, as the library gives them.

#include <string>

namespace zpe::tools {

// The language of the display names where the reader chooses none: the monitor's outputs.
inline constexpr const char* kDefaultDisplayLanguage = "en";

// The service's display name in `language`; the library falls back to the service's own
// name, and so does this where the call fails.
std::string serviceDisplayName(const std::string& service,
                               const std::string& language = kDefaultDisplayLanguage);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_SERVICE_NAMES_H
