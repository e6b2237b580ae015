#ifndef ZPE_COMMON_JSON_H
#define ZPE_COMMON_JSON_H

// The two operations the system needs beyond the JSON library's own.

#include <json/json.h>

#include <string>

namespace zpe {

// Reads and parses the JSON file at `path` into `ret_value`. Returns false, leaving
// `ret_value` unchanged, when the file cannot be read or is not JSON.
bool fromFile(const std::string& path, Json::Value& ret_value);

// Renders `value` as compact JSON text (no line breaks, no blanks, no comments), which the
// library's reader parses back to an equal value. Equal values give equal text: object members
// come out ordered by key.
std::string toString(const Json::Value& value);

}  // namespace zpe

#endif  // ZPE_COMMON_JSON_H
