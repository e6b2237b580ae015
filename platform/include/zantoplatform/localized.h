#ifndef ZPE_PLATFORM_LOCALIZED_H
#define ZPE_PLATFORM_LOCALIZED_H

// The localized-text parser of the web management interface. The texts of one language
// live in one folder, "/usr/zanto/zantoman/webman/texts/<language>".

#include <json/json.h>

#include <string>

namespace ZANTO {
namespace NVX {

class LocalizedStringParser {
  public:
    // Reads the texts in the folder `location` into a JSON object whose members are
    // sections, each an object mapping keys to text strings. A missing folder or texts file
    // gives an empty object. Throws std::runtime_error when the texts cannot be read.
    Json::Value ParseTexts(const std::string& location);
};

}  // namespace NVX
}  // namespace ZANTO

#endif  // ZPE_PLATFORM_LOCALIZED_H
