// The string hash: string keys to string values, in the order the keys were first set,
// with O(1) look-ups.

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/core_internal.h"
#include "fault/fault.h"

namespace {

// Replaced values are left behind in the text until they make up half of it.
constexpr size_t kCompactAbove = 4096;
// Offsets in the text are 32-bit.
constexpr size_t kMaxText = UINT32_MAX;

size_t hashOf(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// The tag of a key: its size, first byte and last byte. Distinct for the keys of a rule,
// and cheap enough to compute on every look-up.
uint32_t tagOf(std::string_view key) noexcept {
    if (key.empty()) {
        return 0;
    }
    return (static_cast<uint32_t>(key.size()) << 16) ^
           (static_cast<uint32_t>(static_cast<unsigned char>(key.front())) << 8) ^
           static_cast<unsigned char>(key.back());
}

// The small table's first slot for a tag (Fibonacci hashing to 6 bits).
size_t smallSlotOf(uint32_t tag) noexcept {
    return (tag * 0x9E3779B1u) >> 26;
}

uint32_t narrow(size_t n) {
    return static_cast<uint32_t>(n);
}

}  // namespace

void ZTLIBSZHASH::PairList::reserve(size_t capacity) {
    if (capacity <= _capacity) {
        return;
    }
    std::unique_ptr<Pair[]> grown(new Pair[capacity]);
    memcpy(grown.get(), _data, _size * sizeof(Pair));
    _heap = std::move(grown);
    _data = _heap.get();
    _capacity = capacity;
}

size_t ZTLIBSZHASH::indexOf(std::string_view key) const noexcept {
    const uint32_t tag = tagOf(key);
    const auto matches = [&](uint32_t slot) {
        const Pair& pair = pairs[slot - 1];
        return pair.tag == tag && keyOf(pair) == key;
    };
    if (_largeSlots.empty()) {
        for (size_t i = smallSlotOf(tag);; i = (i + 1) % kSmallSlots) {
            if (_smallSlots[i] == 0) {
                return kAbsent;
            }
            if (matches(_smallSlots[i])) {
                return _smallSlots[i] - 1;
            }
        }
    }
    const size_t mask = _largeSlots.size() - 1;
    for (size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
        if (_largeSlots[i] == 0) {
            return kAbsent;
        }
        if (matches(_largeSlots[i])) {
            return _largeSlots[i] - 1;
        }
    }
}

// The large index over the pairs, with room for `pairCount` of them.
std::vector<uint32_t> ZTLIBSZHASH::largeIndexFor(size_t pairCount) const {
    size_t size = 4 * kSmallPairs;
    while (size < pairCount * 2) {
        size *= 2;
    }
    std::vector<uint32_t> index(size, 0);
    const size_t mask = size - 1;
    for (size_t p = 0; p < pairs.size(); ++p) {
        size_t i = hashOf(keyOf(pairs[p])) & mask;
        while (index[i] != 0) {
            i = (i + 1) & mask;
        }
        index[i] = narrow(p + 1);
    }
    return index;
}

bool ZTLIBSZHASH::holds(std::string_view text) const noexcept {
    const std::less<const char*> before;
    return !text.empty() && !before(text.data(), _text) &&
           before(text.data(), _text + _textCapacity);
}

// Makes room for `size` more bytes of text.
void ZTLIBSZHASH::reserveText(size_t size) {
    if (size <= _textCapacity - _textSize) {
        return;
    }
    if (size > kMaxText - _textSize) {
        throw std::length_error("string hash text too long");
    }
    const size_t needed = _textSize + size;
    const size_t capacity = std::min(kMaxText, std::max(needed, 2 * _textCapacity));
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (_textSize > 0) {
        memcpy(grown.get(), _text, _textSize);
    }
    _heapText = std::move(grown);
    _text = _heapText.get();
    _textCapacity = capacity;
}

// Appends `text` and its NUL, for which reserveText made room; returns its offset.
uint32_t ZTLIBSZHASH::appendText(std::string_view text) noexcept {
    const size_t offset = _textSize;
    if (!text.empty()) {
        memcpy(_text + offset, text.data(), text.size());
    }
    _text[offset + text.size()] = '\0';
    _textSize += text.size() + 1;
    return narrow(offset);
}

void ZTLIBSZHASH::set(std::string_view key, std::string_view value) {
    // A key or value read back from this hash would move when its text grows: copy it out.
    if (holds(key) || holds(value)) {
        const std::string keyCopy(key);
        const std::string valueCopy(value);
        set(keyCopy, valueCopy);
        return;
    }
    if (const size_t found = indexOf(key); found != kAbsent) {
        replaceValue(found, value);
        return;
    }
    if (key.size() >= kMaxText || value.size() >= kMaxText) {
        throw std::length_error("string hash text too long");
    }
    // Everything that can throw happens before the hash changes.
    reserveText(key.size() + value.size() + 2);
    if (pairs.size() == pairs.capacity()) {
        pairs.reserve(2 * pairs.capacity());
    }
    const size_t count = pairs.size() + 1;
    std::vector<uint32_t> grown;
    if (count > kSmallPairs && count * 2 > _largeSlots.size()) {
        grown = largeIndexFor(count);
    }

    const uint32_t tag = tagOf(key);
    const uint32_t keyOffset = appendText(key);
    const uint32_t valueOffset = appendText(value);
    pairs.push_back(Pair{keyOffset, narrow(key.size()), valueOffset, narrow(value.size()), tag});
    if (!grown.empty()) {
        _largeSlots.swap(grown);
    }
    if (_largeSlots.empty()) {
        size_t i = smallSlotOf(tag);
        while (_smallSlots[i] != 0) {
            i = (i + 1) % kSmallSlots;
        }
        _smallSlots[i] = static_cast<uint8_t>(count);
    } else {
        const size_t mask = _largeSlots.size() - 1;
        size_t i = hashOf(key) & mask;
        while (_largeSlots[i] != 0) {
            i = (i + 1) & mask;
        }
        _largeSlots[i] = narrow(count);
    }
}

void ZTLIBSZHASH::setAll(const std::pair<std::string_view, std::string_view>* given, size_t count) {
    if (setAllAtOnce(given, count)) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        set(given[i].first, given[i].second);
    }
}

// The fast path of setAll: one copy of the piece of memory that holds the pairs, whose
// separators become the NULs. False, with nothing changed, when the pairs do not qualify.
bool ZTLIBSZHASH::setAllAtOnce(const std::pair<std::string_view, std::string_view>* given,
                               size_t count) {
    if (count == 0 || count > kSmallPairs || !pairs.empty() || _textSize != 0) {
        return false;
    }
    const std::less_equal<const char*> notAfter;
    const char* const begin = given[0].first.data();
    const char* end = begin;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view key = given[i].first;
        const std::string_view value = given[i].second;
        // Each view starts after the previous one and the byte that follows it.
        if (key.data() == nullptr || value.data() == nullptr ||
            (i > 0 && !notAfter(end + 1, key.data())) ||
            !notAfter(key.data() + key.size() + 1, value.data())) {
            return false;
        }
        end = value.data() + value.size();
    }
    const auto span = static_cast<size_t>(end - begin);
    if (span >= kMaxText) {
        return false;
    }
    // Everything that can throw happens before the hash changes.
    reserveText(span + 1);  // + 1: the NUL of the last value
    pairs.reserve(count);
    memcpy(_text, begin, span);
    _textSize = span + 1;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view key = given[i].first;
        const std::string_view value = given[i].second;
        const auto keyOffset = static_cast<size_t>(key.data() - begin);
        const auto valueOffset = static_cast<size_t>(value.data() - begin);
        _text[keyOffset + key.size()] = '\0';
        _text[valueOffset + value.size()] = '\0';
        if (const size_t found = indexOf(key); found != kAbsent) {
            // A key repeated: its last value wins, as with set().
            used -= pairs[found].valueSize + 1;
            pairs[found].value = narrow(valueOffset);
            pairs[found].valueSize = narrow(value.size());
            used += value.size() + 1;
            continue;
        }
        const uint32_t tag = tagOf(key);
        pairs.push_back(Pair{narrow(keyOffset), narrow(key.size()), narrow(valueOffset),
                             narrow(value.size()), tag});
        size_t slot = smallSlotOf(tag);
        while (_smallSlots[slot] != 0) {
            slot = (slot + 1) % kSmallSlots;
        }
        _smallSlots[slot] = static_cast<uint8_t>(pairs.size());
        used += key.size() + value.size() + 2;
    }
    _unusedText = _textSize - used;  // the blanks and other lines between the pairs
    return true;
}

void ZTLIBSZHASH::replaceValue(size_t index, std::string_view value) {
    if (value.size() <= pairs[index].valueSize) {
        Pair& pair = pairs[index];
        if (!value.empty()) {
            memcpy(_text + pair.value, value.data(), value.size());
        }
        _text[pair.value + value.size()] = '\0';
        _unusedText += pair.valueSize - value.size();
        pair.valueSize = narrow(value.size());
        return;
    }
    if (value.size() >= kMaxText) {
        throw std::length_error("string hash text too long");
    }
    if (_unusedText > kCompactAbove && _unusedText > _textSize / 2) {
        compact();
    }
    reserveText(value.size() + 1);
    Pair& pair = pairs[index];
    _unusedText += pair.valueSize + 1;
    pair.valueSize = narrow(value.size());
    pair.value = appendText(value);
}

// Drops the text that replaced values left behind.
void ZTLIBSZHASH::compact() {
    const size_t capacity = std::max(_textSize - _unusedText, kInlineText);
    std::unique_ptr<char[]> fresh(new char[capacity]);
    size_t offset = 0;
    for (Pair& pair : pairs) {
        memcpy(fresh.get() + offset, _text + pair.key, pair.keySize + 1);
        pair.key = narrow(offset);
        offset += pair.keySize + 1;
        memcpy(fresh.get() + offset, _text + pair.value, pair.valueSize + 1);
        pair.value = narrow(offset);
        offset += pair.valueSize + 1;
    }
    _heapText = std::move(fresh);
    _text = _heapText.get();
    _textSize = offset;
    _textCapacity = capacity;
    _unusedText = 0;
}

namespace zpe::core {

int hashSetValue(ZTLIBSZHASH** hash, std::string_view key, std::string_view value) noexcept {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzHashSetValue")) {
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

}  // namespace zpe::core

// The initial size is only a hint: a hash has room for a rule's pairs inside it and grows
// as it needs, so reserving the thousand of the rule store's hint would cost more than it
// saves.
extern "C" ZTLIBSZHASH* ZTLIBCSzHashAlloc(int /*initialSize*/) {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzHashAlloc")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return zpe::core::callGuarded<ZTLIBSZHASH*>(nullptr, [] { return new ZTLIBSZHASH; });
}

extern "C" int ZTLIBCSzHashSetValue(ZTLIBSZHASH** hash, const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        (void)ZPLAT_FAULT_HIT("ZTLIBCSzHashSetValue");
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return zpe::core::hashSetValue(hash, key, value);
}

extern "C" const char* ZTLIBCSzHashGetValue(const ZTLIBSZHASH* hash, const char* key) {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzHashGetValue")) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_KEY_NOT_FOUND);
        return nullptr;
    }
    if (hash == nullptr || key == nullptr) {
        ZPLAT_CORE_FAIL(ZTLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // An absent key is an answer, not a failure: the last error stays as it was.
    const size_t found = hash->indexOf(key);
    return found == ZTLIBSZHASH::kAbsent ? nullptr : hash->valueText(hash->pairs[found]);
}

extern "C" int ZTLIBCSzHashCount(const ZTLIBSZHASH* hash) {
    if (ZPLAT_FAULT_HIT("ZTLIBCSzHashCount")) {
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
    (void)ZPLAT_FAULT_HIT("ZTLIBCSzHashFree");
    delete hash;
}
