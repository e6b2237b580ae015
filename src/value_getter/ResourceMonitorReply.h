#ifndef ZPE_VALUE_GETTER_RESOURCE_MONITOR_REPLY_H
#define ZPE_VALUE_GETTER_RESOURCE_MONITOR_REPLY_H

// The exchange that the system and volume getters hold with the local resource-monitoring
// service, and checked readers of its reply. The reply comes from another process, so
// nothing here assumes a JSON type: a member of an unexpected type reads as absent or as
// no value, never as an exception of the JSON library.

#include <json/json.h>

#include <optional>

namespace zpe {

// Sends {"request":"curr"} over the local request channel and reads the reply into
// `ret_reply`. Logs "Transmitor transmit fail." and "Transmitor get reply fail." for the
// step that fails, and tries to read a reply even when the sending failed. True only
// when both steps succeeded.
bool requestCurrentFigures(Json::Value& ret_reply);

// True when the reply's "success" reads as true and it has a member "data".
bool replyCarriesData(const Json::Value& reply);

// A figure read as a 32-bit signed integer: an absent one (a null pointer) or a JSON null
// reads as 0; a number
// outside the range of int, or a value of another type, is no value.
std::optional<int> readFigure(const Json::Value* figure);

}  // namespace zpe

#endif  // ZPE_VALUE_GETTER_RESOURCE_MONITOR_REPLY_H
