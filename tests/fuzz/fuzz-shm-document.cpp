// The rule-reached document as a call reads it from the segment: the text is taken only up
// to the first NUL within the segment's size, a failed read changes neither output, and a
// document that reads is an object which, changed by an update and written back, reads
// again as the same object.
//
// The segment is a heap copy of the input of exactly its size, so that a read past the
// segment's end is caught. The attachment guards' detach then asks shmdt to detach memory
// that no segment is attached at, which it refuses (EINVAL) and which changes nothing.

#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

#include <zantoutil/json.h>
#include "fuzz_check.h"
#include "rule_reached/reached_document.h"
#include "rule_reached/shm_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zpe::rule_reached;
    const std::unique_ptr<char[]> bytes(new char[size]);
    if (size > 0) {
        std::memcpy(bytes.get(), data, size);
    }
    const ShmAttachment segment(bytes.get(), size);

    std::string text = "untouched";
    Json::Value root("untouched");
    const bool read = readDocument(segment, text, root);
    const void* nul = std::memchr(data, '\0', size);
    if (!read) {
        ZPE_FUZZ_CHECK(text == "untouched" && root == Json::Value("untouched"));
        return 0;
    }
    ZPE_FUZZ_CHECK(nul != nullptr);
    ZPE_FUZZ_CHECK(text.size() == static_cast<size_t>(static_cast<const uint8_t*>(nul) - data));
    ZPE_FUZZ_CHECK(std::memcmp(text.data(), data, text.size()) == 0);
    ZPE_FUZZ_CHECK(root.isObject());

    // An update with the rule key that follows the text's NUL, reached when the input's
    // size is odd. Its text goes into the segment with its NUL, so it must hold none, and
    // the next call must read it back.
    const char* const after = static_cast<const char*>(nul) + 1;
    const std::string key(after, strnlen(after, size - text.size() - 1));
    if (size % 2 == 1) {
        root[key] = true;
    } else {
        root.removeMember(key);
    }
    ZPE_FUZZ_CHECK(root.isMember(key) == (size % 2 == 1));
    std::string written = zpe::toString(root);

    // The document a process keeps holds for these bytes, and its one-pass writer gives
    // the JSON library's text of the same change.
    ReachedDocument document;
    ZPE_FUZZ_CHECK(document.load(segment) && document.matches(segment));
    ZPE_FUZZ_CHECK(document.textWith(key, size % 2 == 1) == written);
    ZPE_FUZZ_CHECK(written.find('\0') == std::string::npos);
    written.push_back('\0');
    const ShmAttachment next(written.data(), written.size());
    std::string textAgain;
    Json::Value again;
    ZPE_FUZZ_CHECK(readDocument(next, textAgain, again));
    ZPE_FUZZ_CHECK(again == root);
    return 0;
}
