#define ZPE_LOG_SOURCE "ValueGetter"

#include <zantoperfevent/ValueGetterLun.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <zantoplatform/iscsi.h>
#include <zantoutil/log.h>

namespace ZANTO_PERF_EVENT {

namespace {

// The library's last answer, shared by every LUN getter of the process. It owns the array
// (released with free) until the next renewal; it is deliberately left for the process's
// end rather than freed by a static destructor that a late getter could outlive.
struct LunSnapshot {
    ZANTO_ISCSITOP_INFO* records = nullptr;  // null: empty
    time_t taken = 0;                        // wall-clock second of the fetch
    int count = 0;
    // Each LUN's first record by its name, so that a round of many LUN rules does not
    // look through every record for each of them; owned (delete) like the array.
    std::unordered_map<std::string_view, int>* byName = nullptr;
};

LunSnapshot g_snapshot;
// Guards g_snapshot: one thread's renewal frees the array that another may be reading.
// Held over the fetch too, so that threads that find it stale at once fetch it once.
std::mutex g_snapshotMutex;

// The snapshot serves while now - taken is -1, 0 or 1; a clock that steps back by more
// than a second renews it as well.
bool isStale(const LunSnapshot& snapshot, time_t now) {
    const time_t age = now - snapshot.taken;
    return age > 1 || age < -1;
}

// The length of a text field, bounded by the field so that a record without its NUL
// cannot be read past.
template <size_t N>
size_t fieldLength(const char (&field)[N]) {
    return strnlen(field, N);
}

// Empties a stale snapshot and fetches one when it is empty. Call with g_snapshotMutex. False when
// the library fails; the snapshot then stays empty, so the next call tries again.
bool renewSnapshot(time_t now) {
    if (g_snapshot.records != nullptr && isStale(g_snapshot, now)) {
        free(g_snapshot.records);
        delete g_snapshot.byName;
        g_snapshot = LunSnapshot();
    }
    if (g_snapshot.records != nullptr) {
        return true;
    }
    int count = 0;
    ZANTO_ISCSITOP_INFO* records = GetZantoiscsitopInfoStructs(&count);
    if (records == nullptr) {
        ZPE_LOG_ERR("Get zantoiscsitop info fail.");
        return false;
    }
    auto byName = std::make_unique<std::unordered_map<std::string_view, int>>();
    byName->reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        const auto& name = records[i].szLunName;
        byName->emplace(std::string_view(name, fieldLength(name)), i);  // the first one stays
    }
    g_snapshot.records = records;
    g_snapshot.taken = now;
    g_snapshot.count = count;
    g_snapshot.byName = byName.release();
    return true;
}

const ZANTO_ISCSITOP_INFO* findRecord(const LunSnapshot& snapshot, const std::string& name) {
    const auto found = snapshot.byName->find(name);
    return found != snapshot.byName->end() ? &snapshot.records[found->second] : nullptr;
}

// The larger of a pair, compared as unsigned 64-bit numbers before the conversion.
double largerInThousands(uint64_t a, uint64_t b) {
    return static_cast<double>(std::max(a, b)) / 1000.0;
}

}  // namespace

ValueGetterLun::ValueGetterLun(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : ValueGetter(std::move(name), type) {}

ValueGetterLun::~ValueGetterLun() = default;

double ValueGetterLun::GetValue() {
    const std::lock_guard<std::mutex> lock(g_snapshotMutex);
    if (!renewSnapshot(time(nullptr))) {
        return -1.0;
    }
    const ZANTO_ISCSITOP_INFO* record = findRecord(g_snapshot, _name);
    if (record == nullptr) {
        return -1.0;
    }
    _lunText.assign(record->szTarget, fieldLength(record->szTarget));
    switch (_type) {
        case ZANTOPERFEVENT_RESOURCE_LUN_SECOND_PAIR:
            return largerInThousands(record->u64ReadLatency, record->u64WriteLatency);
        case ZANTOPERFEVENT_RESOURCE_LUN_FIRST_PAIR:
            return largerInThousands(record->u64ReadThroughput, record->u64WriteThroughput);
        default:
            return -1.0;
    }
}

}  // namespace ZANTO_PERF_EVENT
