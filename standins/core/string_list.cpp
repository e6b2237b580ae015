// The string list: a growable array of heap copies that exposes its item count.

#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

// Each list owns its pointer array and a separate NUL-terminated copy of each pushed string. Both
// push entry points end in listPush, which grows the array before it copies the text and raises
// nItem last, so a failed push leaves the stored items as they were. Freeing releases the copies,
// then the array, then the list.
constexpr int kDefaultCapacity = 16;

}  // namespace

extern "C" ZTLIBSZLIST* ZTLIBCSzListAlloc(int initialSize) {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzListAlloc")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int capacity = initialSize > 0 ? initialSize : kDefaultCapacity;
    auto* list = static_cast<ZTLIBSZLIST*>(calloc(1, sizeof(ZTLIBSZLIST)));
    char** items = static_cast<char**>(calloc(static_cast<size_t>(capacity), sizeof(char*)));
    // Either allocation may have failed alone; free accepts null, so both are released without
    // asking which.
    if (list == nullptr || items == nullptr) {
        free(list);
        free(items);
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->nAlloc = capacity;
    list->pszItem = items;
    return list;
}

// The returned text still belongs to the list. Later pushes may move the pointer array but not the
// copies, so the pointer stays good until the list is freed.
extern "C" const char* ZTLIBCSzListGet(const ZTLIBSZLIST* list, int index) {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzListGet")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    if (list == nullptr || index < 0 || index >= list->nItem) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->pszItem[index];
}

namespace zpe::core {

int listPush(ZTLIBSZLIST** list, std::string_view item) noexcept {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzListPush")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (list == nullptr || *list == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    ZTLIBSZLIST* l = *list;
    if (l->nItem == l->nAlloc) {
        // Doubling keeps n pushes O(n); the bound keeps the size computation in range.
        if (l->nAlloc > (1 << 28)) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // A full list of 16 grows to 32; a capacity of 2^28 still doubles to 2^29, which fits an
        // int.
        const int capacity = l->nAlloc > 0 ? l->nAlloc * 2 : kDefaultCapacity;
        // The result goes into a separate variable because a failed realloc leaves the old array
        // allocated and still in use.
        void* grown = realloc(l->pszItem, static_cast<size_t>(capacity) * sizeof(char*));
        if (grown == nullptr) {
            ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        l->pszItem = static_cast<char**>(grown);
        l->nAlloc = capacity;
    }
    auto* copy = static_cast<char*>(malloc(item.size() + 1));
    if (copy == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (!item.empty()) {  // an empty view may hold a null pointer, which memcpy must not get
        memcpy(copy, item.data(), item.size());
    }
    copy[item.size()] = '\0';
    l->pszItem[l->nItem++] = copy;
    return 0;
}

}  // namespace zpe::core

extern "C" int ZTLIBCSzListPush(ZTLIBSZLIST** list, const char* item) {
    // A string_view must not be built from a null pointer, so null stops here. listPush is then
    // not reached, so the call is counted here instead.
    if (item == nullptr) {
        (void)ZPLAT_FAULT_HIT("ZTLIBCSzListPush");
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zpe::core::listPush(list, item);
}

// Freeing cannot fail: the fault seam only counts these calls.
extern "C" void ZTLIBCSzListFree(ZTLIBSZLIST* list) {
    (void)ZPLAT_FAULT_HIT("ZTLIBCSzListFree");
    if (list == nullptr) {
        return;
    }
    // Stop at nItem: slots that realloc added beyond it are uninitialised.
    for (int i = 0; i < list->nItem; ++i) {
        free(list->pszItem[i]);
    }
    free(list->pszItem);
    free(list);
}
