// The string hash: string keys to string values, in the order the keys were first set,
// with O(1) look-ups.

#include <algorithm>
#include <functional>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

// The initial size is a hint; reserving a thousand slots for the ten pairs of a rule would
// cost more than it saves.
constexpr int kMaxReserved = 16;

size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

}  // namespace

size_t ZTLIBSZHASH::indexOf(std::string_view key, size_t hash) const {
    if (slots.empty()) {
        return kAbsent;
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) {
            return kAbsent;
        }
        const Pair& pair = pairs[slots[i] - 1];
        if (pair.hash == hash && pair.key == key) {
            return slots[i] - 1;
        }
    }
}

void ZTLIBSZHASH::set(std::string_view key, std::string_view value) {
    const size_t hash = hashOf(key);
    if (const size_t found = indexOf(key, hash); found != kAbsent) {
        pairs[found].value.assign(value);
        return;
    }
    // At most half full, so a probe ends soon. Everything that can throw happens before the
    // hash changes.
    std::vector<unsigned> grown;
    if ((pairs.size() + 1) * 2 > slots.size()) {
        grown.assign(std::max<size_t>(16, slots.size() * 2), 0);
        const size_t mask = grown.size() - 1;
        for (size_t p = 0; p < pairs.size(); ++p) {
            size_t i = pairs[p].hash & mask;
            while (grown[i] != 0) {
                i = (i + 1) & mask;
            }
            grown[i] = static_cast<unsigned>(p + 1);
        }
    }
    pairs.push_back(Pair{std::string(key), std::string(value), hash});
    if (!grown.empty()) {
        slots.swap(grown);
    }
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i] != 0) {
        i = (i + 1) & mask;
    }
    slots[i] = static_cast<unsigned>(pairs.size());
}

namespace zplat_core {

int hashSetValue(ZTLIBSZHASH** hash, std::string_view key, std::string_view value) noexcept {
    if (ZPlatFaultHit("ZTLIBCSzHashSetValue")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (hash == nullptr || *hash == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return callGuarded(-1, [&] {
        (*hash)->set(key, value);
        return 0;
    });
}

}  // namespace zplat_core

extern "C" ZTLIBSZHASH* ZTLIBCSzHashAlloc(int initialSize) {
    if (ZPlatFaultHit("ZTLIBCSzHashAlloc")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return zplat_core::callGuarded<ZTLIBSZHASH*>(nullptr, [&] {
        auto* hash = new ZTLIBSZHASH;
        const size_t reserved = static_cast<size_t>(std::clamp(initialSize, 0, kMaxReserved));
        try {
            hash->pairs.reserve(reserved);
        } catch (...) {
            delete hash;
            throw;
        }
        return hash;
    });
}

extern "C" int ZTLIBCSzHashSetValue(ZTLIBSZHASH** hash, const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        (void)ZPlatFaultHit("ZTLIBCSzHashSetValue");
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zplat_core::hashSetValue(hash, key, value);
}

extern "C" const char* ZTLIBCSzHashGetValue(const ZTLIBSZHASH* hash, const char* key) {
    if (ZPlatFaultHit("ZTLIBCSzHashGetValue")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_KEY_NOT_FOUND);
        return nullptr;
    }
    if (hash == nullptr || key == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // An absent key is an answer, not a failure: the last error stays as it was.
    const std::string_view k(key);
    const size_t found = hash->indexOf(k, hashOf(k));
    return found == ZTLIBSZHASH::kAbsent ? nullptr : hash->pairs[found].value.c_str();
}

extern "C" int ZTLIBCSzHashCount(const ZTLIBSZHASH* hash) {
    if (ZPlatFaultHit("ZTLIBCSzHashCount")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (hash == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return static_cast<int>(hash->pairs.size());
}

// Freeing cannot fail: the fault seam only counts these calls.
extern "C" void ZTLIBCSzHashFree(ZTLIBSZHASH* hash) {
    (void)ZPlatFaultHit("ZTLIBCSzHashFree");
    delete hash;
}
