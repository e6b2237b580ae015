#ifndef ZPE_TOOLS_UNITS_H
#define ZPE_TOOLS_UNITS_H

// The unit of every value that the tool measures, by kind of object and resource. The
// getters return plain numbers; this table says what they count:
//
//   system    cpu %   load1 load5 load15 load   memory % (of the machine's memory)
//   volume    any resource: % (the I/O utilisation of its block device)
//   lun       lun-first kB/s (the larger of read and write throughput)
//             lun-second ms (the larger of mean read and write latency)
//   service   cpu % (of all processors)   memory MiB   disk-io MiB/s
//   internal  root %   tmp % (used space)   crash-dump count

#include "objects.h"

namespace zpe::tools {

enum class Unit { Percent, MiB, MiBPerSecond, KBPerSecond, Milliseconds, Load, Count };

// "%", "MiB", "MiB/s", "kB/s", "ms", "load", "count".
const char* unitSymbol(Unit unit);

// The unit of `resource` measured for `kind`. Meaningful only for a resource that the kind
// measures (see measures() in objects.h); for another one it is Count.
Unit unitOf(ObjectKind kind, int resource);

// The kind's resources with their units, one per line, indented by `indent` spaces, for
// the --help of the commands that take a resource:
//   "system: cpu (%), load1 (load), ..."
std::string resourceUnitHelp(size_t indent);

}  // namespace zpe::tools

#endif  // ZPE_TOOLS_UNITS_H
