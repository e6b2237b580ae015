// The public API names the segment's key, its lock file and the rule file only in its
// comments, so the tools' common part writes them down again (segment.h, rule_records.h).
// Compiling this file checks that those copies agree with the library's own.

#include <string_view>

#include "conf/conf_store.h"
#include "rule_reached/shm_segment.h"
#include "rule_records.h"
#include "segment.h"

static_assert(zpe::cli::kSegmentKey == zpe::rule_reached::kShmKey,
              "the tool's segment key differs from the library's");
static_assert(std::string_view(zpe::cli::kAccessLockPath) ==
                  std::string_view(zpe::rule_reached::kLockPath),
              "the tool's segment lock path differs from the library's");
static_assert(std::string_view(zpe::cli::kRuleFile) == std::string_view(zpe::conf::kConfPath),
              "the tool's rule file differs from the library's");
constexpr std::string_view kLibraryRuleFile = zpe::conf::kConfPath;
static_assert(kLibraryRuleFile.substr(0, kLibraryRuleFile.rfind('/')) ==
                  std::string_view(zpe::cli::kRuleFolder),
              "the tool's rule folder is not the folder of the library's rule file");
