/*
 * Decides whether the shared segment has to be created, reset or left alone. Setup first asks
 * whether the key exists, then whether an update through the library works, and repeats that
 * update after a successful creation call, so a returned SegmentSetup rests on an update that has
 * just succeeded.
 */
#include "segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <zantoperfevent/rule_reached.h>

#include "command.h"

namespace zpe_cli {

namespace {

// Rule keys are section names (type_service_resource_level); this is none.
char kProbeKey[] = "zantoperfevent.probe";

}  // namespace

bool segmentExists() {
    // With size 0 and no flags, shmget looks the key up without creating a segment or asking for
    // access, so a segment that this process cannot use still counts as existing.
    return shmget(kSegmentKey, 0, 0) >= 0;
}

bool segmentUsable() {
    return ZANTOPerfEventRuleReachedUpdate(kProbeKey, false) == 0;
}

SegmentSetup setUpSegment(bool resetUnusable) {
    if (segmentExists()) {
        if (segmentUsable()) {
            return SegmentSetup::Existing;
        }
        if (!resetUnusable) {
            throw Failure(
                "the rule-reached segment exists but cannot be read or written "
                "('zantoperfevent reached init --reset' resets it)");
        }
        if (ZANTOPerfEventAllocShm() != 0 || !segmentUsable()) {
            throw Failure("cannot reset the rule-reached segment");
        }
        return SegmentSetup::Reset;
    }
    if (ZANTOPerfEventAllocShm() != 0 || !segmentUsable()) {
        throw Failure("cannot create the rule-reached segment");
    }
    return SegmentSetup::Created;
}

}  // namespace zpe_cli
