#ifndef ZPE_UTIL_JSON_H
#define ZPE_UTIL_JSON_H

// The operations the system needs beyond the JSON library's own.

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zpe {

// The largest JSON file that fromFile reads; a configuration file is a few kilobytes.
inline constexpr size_t kMaxJsonFileBytes = size_t{16} << 20;

// Reads and parses the JSON file at `path` into `ret_value`. Returns false, leaving
// `ret_value` unchanged, when the file cannot be read (missing, a folder, unreadable, over
// kMaxJsonFileBytes) or is not JSON (nested deeper than the JSON reader allows included).
// Throws nothing but std::bad_alloc.
bool fromFile(const std::string& path, Json::Value& ret_value);
// The same for `text`: false, leaving `ret_value` unchanged, when it is not JSON.
bool fromText(std::string_view text, Json::Value& ret_value);

// Renders `value` as compact JSON text (no line breaks, no blanks, no comments), which the
// library's reader parses back to an equal value. Equal values give equal text: object members
// come out ordered by key.
std::string toString(const Json::Value& value);

// The member `name` of `object`, or null when `object` has none. A value that is not an
// object has no members: the JSON library's own member test throws for an array or a
// string, and a malformed entry must read like a missing one. A member whose value is JSON
// null is a member like any other, as the JSON library has it; a caller that reads null as
// absent tests isNull() itself. Never adds a member.
const Json::Value* findMember(const Json::Value& object, std::string_view name);

}  // namespace zpe

#endif  // ZPE_UTIL_JSON_H
