/*
 * Answers questions about services and groups from one JSON settings file. getConfig loads the
 * file into _config and sets _loaded; until that has succeeded once, lookups find nothing and the
 * getters return their fallbacks. Each getter goes through findEntry, which picks the table and
 * then the named entry, and most go on to one member of it. The getter decides what a missing
 * member turns into: false, an empty text, an empty array or the name asked for.
 */
#include <zantoperfevent/GConfig.h>

#include <zantoutil/json.h>

namespace {

using zpe::findMember;

constexpr const char* kGroupConfigPath = "/usr/zanto/etc/zantoservice.d/group_config.setting";
constexpr const char* kServices = "services";
constexpr const char* kGroups = "groups";

// The entry `name` of the table "services" or "groups", or null when nothing is loaded, the
// name is empty or the table does not describe it.
const Json::Value* findEntry(const GConfig& config, const char* table, const std::string& name) {
    if (!config._loaded || name.empty()) {
        return nullptr;
    }
    const Json::Value* entries = findMember(config._config, table);
    return entries != nullptr ? findMember(*entries, name) : nullptr;
}

// Null stands alike for an unloaded configuration, an unknown name and a missing member. The
// pointer leads into config._config, so it holds only while that value is unchanged.
const Json::Value* findEntryMember(const GConfig& config, const char* table,
                                   const std::string& name, const char* member) {
    const Json::Value* entry = findEntry(config, table, name);
    return entry != nullptr ? findMember(*entry, member) : nullptr;
}

// The fallback serves only a missing member; one that is present but empty gives the empty text.
std::string textOr(const Json::Value* value, const std::string& fallback) {
    return value != nullptr ? value->asString() : fallback;
}

// Returns a copy, so a caller's changes do not reach _config.
Json::Value copyOrEmptyArray(const Json::Value* value) {
    return value != nullptr ? *value : Json::Value(Json::arrayValue);
}

}  // namespace

bool GConfig::getConfig() {
    if (!zpe::fromFile(kGroupConfigPath, _config)) {
        return false;
    }
    // Both tables must be present before _loaded is set, but their type is not checked here:
    // findMember treats a table that is no object as having no entries.
    if (findMember(_config, kServices) == nullptr || findMember(_config, kGroups) == nullptr) {
        return false;
    }
    _loaded = true;
    return true;
}

bool GConfig::servIsExist(const std::string& name) {
    return findEntry(*this, kServices, name) != nullptr;
}

bool GConfig::servSkip(const std::string& name) {
    const Json::Value* skip = findEntryMember(*this, kServices, name, "skip");
    return skip != nullptr && skip->asBool();
}

std::string GConfig::servGroupNameGet(const std::string& name) {
    return textOr(findEntryMember(*this, kServices, name, "group-name"), name);
}

std::string GConfig::servQORAppNameGet(const std::string& name) {
    return textOr(findEntryMember(*this, kServices, name, "qorappname"), std::string());
}

std::string GConfig::servIconGet(const std::string& name) {
    return textOr(findEntryMember(*this, kServices, name, "icon"), std::string());
}

std::string GConfig::servIconClsGet(const std::string& name) {
    return textOr(findEntryMember(*this, kServices, name, "iconCls"), std::string());
}

Json::Value GConfig::servIncudeCgroup(const std::string& name) {
    return copyOrEmptyArray(findEntryMember(*this, kServices, name, "cgroups"));
}

Json::Value GConfig::servExcludeCgroup(const std::string& name) {
    return copyOrEmptyArray(findEntryMember(*this, kServices, name, "exclude-cgroups"));
}

bool GConfig::groupIsExist(const std::string& name) {
    // Presence alone counts, so an entry without members exists too.
    return findEntry(*this, kGroups, name) != nullptr;
}

std::string GConfig::groupDisplayNameGet(const std::string& name) {
    // A group "web" without a "display_name", or missing from the table, is shown as "web".
    return textOr(findEntryMember(*this, kGroups, name, "display_name"), name);
}

std::string GConfig::groupQORAppNameGet(const std::string& name) {
    return textOr(findEntryMember(*this, kGroups, name, "qorappname"), std::string());
}

std::string GConfig::groupIconGet(const std::string& name) {
    return textOr(findEntryMember(*this, kGroups, name, "icon"), std::string());
}

std::string GConfig::groupIconClsGet(const std::string& name) {
    return textOr(findEntryMember(*this, kGroups, name, "iconCls"), std::string());
}
