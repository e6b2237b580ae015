#ifndef ZPE_MONITOR_PAGE_ASSETS_H
#define ZPE_MONITOR_PAGE_ASSETS_H

// The page's own files (page/), built into the tool so that the listener serves them
// without an installed data folder.

#include <string_view>

namespace zpe::monitor {

struct PageAsset {
    std::string_view path;  // "/index.html"
    const char* contentType;
    std::string_view body;
};

// The asset served at `path`, or null.
const PageAsset* findPageAsset(std::string_view path);

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_PAGE_ASSETS_H
