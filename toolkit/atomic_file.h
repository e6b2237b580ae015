#ifndef ZPE_TOOLS_ATOMIC_FILE_H
#define ZPE_TOOLS_ATOMIC_FILE_H

// A file replaced whole, never seen in part.

#include <string>

namespace zpe::tools {

// Writes `text` to DIR/NAME through a temporary file in DIR and a rename, so that a reader
// sees the old file or the new one, never a part. The file is readable by all (0644): the
// readers may run as another user. Throws Failure.
void writeFileAtomically(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_ATOMIC_FILE_H
