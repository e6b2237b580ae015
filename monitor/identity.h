#ifndef ZPE_MONITOR_IDENTITY_H
#define ZPE_MONITOR_IDENTITY_H

// What the monitor says of itself in its outputs: the name of the appliance that it
// watches and the tool's version.

#include <string>

namespace zpe::monitor {

// The machine's host name, the appliance's name when --appliance is not given.
std::string hostName();
// The tool's version, as `zantoperfevent --version` prints it.
const char* toolVersion();

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_IDENTITY_H
