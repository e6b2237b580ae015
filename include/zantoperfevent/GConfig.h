#ifndef ZANTOPERFEVENT_GCONFIG_H
#define ZANTOPERFEVENT_GCONFIG_H

#include <json/json.h>

#include <string>

#include <zantoperfevent/export.h>

// The service-group configuration: the JSON file
// "/usr/zanto/etc/zantoservice.d/group_config.setting", with an object "services" (one member
// per service) and an object "groups" (one member per group).
//
// Call getConfig first. Every accessor answers a fixed default while nothing is loaded, for an
// empty name, for a service or group that is not described, and for a member that is absent,
// so callers never have to check first. A member of another JSON type than expected is
// converted by the JSON library's own conversions to bool and to string (which throw
// Json::LogicError for an array or an object).
//
// Ownership and threads: every accessor returns a copy; nothing refers into `_config` once
// a call has returned. One object is used by one thread at a time; different objects are
// independent, each loading the file itself (a load takes no lock: the file is read whole,
// and a file replaced by renaming is seen before or after).
class ZPE_EXPORT GConfig {
  public:
    // Reads the file into _config. Returns false, silently, when the file is missing or
    // unreadable, is not JSON, or lacks "services" or "groups". Sets _loaded on success;
    // once loaded, the object stays loaded even when a later call fails.
    bool getConfig();

    // Whether "services" describes `name`. Default false.
    bool servIsExist(const std::string& name);
    // The service's "skip" as bool. Default false.
    bool servSkip(const std::string& name);
    // The service's "group-name". Default: `name` itself.
    std::string servGroupNameGet(const std::string& name);
    // The service's "qorappname", "icon" and "iconCls". Default: empty.
    std::string servQORAppNameGet(const std::string& name);
    std::string servIconGet(const std::string& name);
    std::string servIconClsGet(const std::string& name);
    // Copies of the service's "cgroups" and "exclude-cgroups", whatever their JSON type.
    // Default: an empty array.
    Json::Value servIncudeCgroup(const std::string& name);
    Json::Value servExcludeCgroup(const std::string& name);

    // Whether "groups" describes `name`. Default false.
    bool groupIsExist(const std::string& name);
    // The group's "display_name". Default: `name` itself.
    std::string groupDisplayNameGet(const std::string& name);
    // The group's "qorappname", "icon" and "iconCls". Default: empty.
    std::string groupQORAppNameGet(const std::string& name);
    std::string groupIconGet(const std::string& name);
    std::string groupIconClsGet(const std::string& name);

    // True once getConfig has succeeded; never set back to false.
    bool _loaded = false;
    // The whole parsed file; null until a file has been read.
    Json::Value _config;
};

#endif  // ZANTOPERFEVENT_GCONFIG_H
