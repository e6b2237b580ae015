/*
 * Wraps the library's C hashes and lists in unique_ptr types that free them with the library's own
 * calls, and adds plain file access for comparing texts. The raw pointer stays available through
 * get() for calls that expect one.
 */
#ifndef ZPE_TESTS_STANDINS_CORE_FIXTURES_H
#define ZPE_TESTS_STANDINS_CORE_FIXTURES_H

// Small helpers for the core library stand-in's tests: owned hashes and lists, and whole
// files written and read back.

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zantoplatform/ztlib.h>

namespace zpe::test {

// Gives the hash back through the library's own call; delete or free() would not match how it was
// allocated.
struct HashFree {
    void operator()(ZTLIBSZHASH* h) const { ZTLIBCSzHashFree(h); }
};
struct ListFree {
    void operator()(ZTLIBSZLIST* l) const { ZTLIBCSzListFree(l); }
};
using HashPtr = std::unique_ptr<ZTLIBSZHASH, HashFree>;
using ListPtr = std::unique_ptr<ZTLIBSZLIST, ListFree>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline HashPtr makeHash(const Pairs& pairs) {
    ZTLIBSZHASH* h = ZTLIBCSzHashAlloc(1024);
    for (const auto& [k, v] : pairs) {
        // The call takes the address of the pointer, so ownership passes to HashPtr after the last
        // pair is set.
        ZTLIBCSzHashSetValue(&h, k.c_str(), v.c_str());
    }
    return HashPtr(h);
}

inline ListPtr makeList(int initialSize = 512) {
    return ListPtr(ZTLIBCSzListAlloc(initialSize));
}

// Copies the texts, so the result may outlive the list.
inline std::vector<std::string> itemsOf(const ZTLIBSZLIST* list) {
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(list->nItem));
    for (int i = 0; i < list->nItem; ++i) {
        items.emplace_back(ZTLIBCSzListGet(list, i));
    }
    return items;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty text; use exists() to tell the two apart.
    out << in.rdbuf();
    return out.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link exists too.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace zpe::test

#endif  // ZPE_TESTS_STANDINS_CORE_FIXTURES_H
