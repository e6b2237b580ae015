// The string hash: string keys to string values, in the order the keys were first set,
// with O(1) look-ups.

#include <algorithm>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

// The initial size is a hint; reserving a thousand buckets for the ten pairs of a rule
// would cost more than it saves.
constexpr int kMaxReserved = 32;

}  // namespace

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
        ZTLIBSZHASH& h = **hash;
        std::string k(key);
        auto found = h.index.find(k);
        if (found != h.index.end()) {
            h.pairs[found->second].second.assign(value);
            return 0;
        }
        h.pairs.emplace_back(k, std::string(value));
        try {
            h.index.emplace(std::move(k), h.pairs.size() - 1);
        } catch (...) {
            h.pairs.pop_back();
            throw;
        }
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
            hash->index.reserve(reserved);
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
    return zplat_core::callGuarded<const char*>(nullptr, [&]() -> const char* {
        auto found = hash->index.find(key);
        // An absent key is an answer, not a failure: the last error stays as it was.
        if (found == hash->index.end()) {
            return nullptr;
        }
        return hash->pairs[found->second].second.c_str();
    });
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
