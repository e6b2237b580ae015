#ifndef ZPE_SERVICE_FIND_MEMBER_H
#define ZPE_SERVICE_FIND_MEMBER_H

#include <json/json.h>

#include <string>

namespace zpe {

// The member `key` of `object`, or null when it has none. A value that is not an object has
// no members: the JSON library's own member test throws for an array or a string, and a
// malformed entry must read like a missing one. Never adds a member.
inline const Json::Value* findMember(const Json::Value& object, const std::string& key) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(key.data(), key.data() + key.size());
}

}  // namespace zpe

#endif  // ZPE_SERVICE_FIND_MEMBER_H
