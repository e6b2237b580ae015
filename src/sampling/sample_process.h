#ifndef ZPE_SAMPLING_SAMPLE_PROCESS_H
#define ZPE_SAMPLING_SAMPLE_PROCESS_H

#include <zantoperfevent/Process.h>

namespace zpe {

// Takes one sample of process `pid` as Process::processPid does, and returns whether its io
// file was read, so that an owner can leave out a process that has ended.
bool sampleProcess(Process& process, int pid);

// The same with the io file alone, for an owner that needs only the I/O rates: the same
// `_readBytes` and `_writeBytes`, without reading stat and smaps_rollup.
bool sampleProcessIo(Process& process, int pid);

}  // namespace zpe

#endif  // ZPE_SAMPLING_SAMPLE_PROCESS_H
