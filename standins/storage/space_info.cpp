// The storage library's space enumeration: the mounted spaces read from /proc/self/mounts,
// one record for each mount whose source is a block device node.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zantoplatform/storage.h>
#include <zantoutil/owned.h>
#include <zantoutil/text.h>
#include "fault/fault.h"

namespace {

constexpr const char* kMountsPath = "/proc/self/mounts";

// The kernel writes a space, tab, newline or backslash of a mounts field as a backslash
// and three octal digits ("\040"); anything else stands for itself.
std::string decodeMountsField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Splits a mounts line into its blank-separated fields.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        fields.push_back(line.substr(start, end - start));
        pos = end;
    }
    return fields;
}

// Copies `text` into a record field; false when it does not fit whole.
template <size_t N>
bool copyWhole(char (&field)[N], const std::string& text) {
    if (text.size() >= N || text.find('\0') != std::string::npos) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

bool hasMountOption(const std::string& options, std::string_view option) {
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string::npos) {
            end = options.size();
        }
        if (std::string_view(options).substr(pos, end - pos) == option) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// Builds the record of one mounts line, or returns null when its source is no block
// device node or its paths do not fit.
ZANTO_SPACE_INFO* recordOfMountsLine(std::string_view line) {
    const std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 4) {
        return nullptr;
    }
    const std::string device = decodeMountsField(fields[0]);
    const std::string mountPoint = decodeMountsField(fields[1]);
    struct stat st {};
    if (device.empty() || device[0] != '/' || stat(device.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode)) {
        return nullptr;
    }
    auto* record = static_cast<ZANTO_SPACE_INFO*>(std::calloc(1, sizeof(ZANTO_SPACE_INFO)));
    if (record == nullptr) {
        return nullptr;
    }
    if (!copyWhole(record->szDevPath, device) || !copyWhole(record->szVolPath, mountPoint)) {
        std::free(record);
        return nullptr;
    }
    const std::string options = decodeMountsField(fields[3]);
    zpe::copyBounded(decodeMountsField(fields[2]), record->szFsType, sizeof(record->szFsType));
    zpe::copyBounded(options, record->szMntOpts, sizeof(record->szMntOpts));
    record->volId = ZANTOVolIDParse(record->szVolPath);
    record->devMajor = major(st.st_rdev);
    record->devMinor = minor(st.st_rdev);
    record->readOnly = hasMountOption(options, "ro") ? 1 : 0;
    return record;
}

}  // namespace

extern "C" int ZANTOSpaceInfoEnum(int selector, ZANTO_SPACE_INFO** ret_list) {
    if (ZPLAT_FAULT_HIT("ZANTOSpaceInfoEnum")) {
        return -1;
    }
    if (selector != ZANTO_SPACE_INFO_MOUNTED || ret_list == nullptr) {
        return -1;
    }
    const zpe::Owned<FILE, fclose> mounts(std::fopen(kMountsPath, "re"));
    if (mounts == nullptr) {
        return -1;
    }
    zpe::Owned<ZANTO_SPACE_INFO, ZANTOSpaceInfoFree> head;
    ZANTO_SPACE_INFO* last = nullptr;
    int count = 0;
    zpe::Owned<char, free> line;  // getline grows it in place or replaces it
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(zpe::outPtr(line), &capacity, mounts.get())) > 0) {
        std::string_view text(line.get(), static_cast<size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        ZANTO_SPACE_INFO* record = recordOfMountsLine(text);
        if (record != nullptr) {
            if (last == nullptr) {
                head.reset(record);
            } else {
                last->next = record;
            }
            last = record;
            ++count;
        }
    }
    if (std::ferror(mounts.get()) != 0) {
        return -1;
    }
    *ret_list = head.release();
    return count;
}

extern "C" void ZANTOSpaceInfoFree(ZANTO_SPACE_INFO* list) {
    // Counted for tests; freeing cannot fail, so an armed fault is ignored.
    (void)ZPLAT_FAULT_HIT("ZANTOSpaceInfoFree");
    while (list != nullptr) {
        ZANTO_SPACE_INFO* next = list->next;
        std::free(list);
        list = next;
    }
}

extern "C" int ZANTOVolIDParse(const char* path) {
    if (ZPLAT_FAULT_HIT("ZANTOVolIDParse")) {
        return -1;
    }
    static constexpr std::string_view kPrefix = "/volume";
    if (path == nullptr) {
        return -1;
    }
    const std::string_view text(path);
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
        return -1;
    }
    long long number = 0;
    for (const char c : text.substr(kPrefix.size())) {
        if (c < '0' || c > '9') {
            return -1;
        }
        number = number * 10 + (c - '0');
        if (number > INT_MAX) {
            return -1;
        }
    }
    return static_cast<int>(number);
}
