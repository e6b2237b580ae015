/*
 * Answers questions about kinds of object and resources from one table, which allKinds() builds on
 * first use out of the rows of allPairs(). The parsers turn a user's text into a kind or a
 * resource number, trying names before numbers, and throw UsageError with the accepted choices
 * when neither fits. checkObject() then tests a kind, name and resource together, relying on
 * measures() for the last. Nothing changes after the table is built, so the calls need no order
 * among themselves.
 */
#include "objects.h"

#include <zantoperfevent/ValueGetter.h>

#include "conversions.h"
#include "errors.h"
#include "kinds.h"

namespace zpe::tools {

namespace {

using namespace ZANTO_PERF_EVENT;

// The name of a resource number, as the first row that measures it gives it; null for a
// number that no row holds.
const char* nameOfResource(int resource) {
    for (const PairFacts& pair : allPairs()) {
        if (pair.resource == resource) {
            return pair.resourceName;
        }
    }
    return nullptr;
}

// An optional sign and at least one digit: "-1" passes, "-" and "" do not. The parsers call
// parseInt only on such text, so a misspelt name gets their own error with the list of choices.
bool isNumber(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string kindNames() {
    std::string names;
    for (const KindInfo& kind : allKinds()) {
        names += names.empty() ? "" : ", ";
        names += kind.name;
    }
    return names;
}

}  // namespace

// The static is built once and lives until the program ends, so pointers and references into it,
// as kindOfType() and parseKind() return, can be kept.
const std::vector<KindInfo>& allKinds() {
    static const std::vector<KindInfo> kKinds = [] {
        std::vector<KindInfo> kinds = {
            {ObjectKind::System, "system", false, false, {}},
            {ObjectKind::Volume, "volume", true, true, {}},
            {ObjectKind::Lun, "lun", true, false, {}},
            {ObjectKind::Service, "service", true, false, {}},
            {ObjectKind::Internal, "internal", false, false, {}},
        };
        for (KindInfo& kind : kinds) {
            for (const PairFacts& pair : allPairs()) {
                // A kind with anyResource keeps an empty list, so a reader of `resources` must
                // test anyResource first, as resourceList() and measures() do.
                if (pair.kind == kind.kind && !kind.anyResource) {
                    kind.resources.push_back(pair.resource);
                }
            }
        }
        return kinds;
    }();
    return kKinds;
}

const KindInfo* kindOfType(int type) {
    for (const KindInfo& kind : allKinds()) {
        if (static_cast<int>(kind.kind) == type) {
            return &kind;
        }
    }
    return nullptr;
}

const KindInfo& kindInfo(ObjectKind kind) {
    // Each enumerator has its row in allKinds(); a new one needs a row too, or this dereferences
    // null.
    return *kindOfType(static_cast<int>(kind));
}

const KindInfo& parseKind(std::string_view text, const std::string& what) {
    for (const KindInfo& kind : allKinds()) {
        if (text == kind.name) {
            return kind;
        }
    }
    // "1" gives the volume kind; "7" is a number but no kind, and falls through to the error
    // below.
    if (isNumber(text)) {
        const KindInfo* kind = kindOfType(parseInt(text, what));
        if (kind != nullptr) {
            return *kind;
        }
    }
    throw UsageError(what + ": unknown kind of object '" + std::string(text) + "' (one of " +
                     kindNames() + ", or 0 to 4)");
}

int parseResource(std::string_view text, const std::string& what) {
    for (const PairFacts& pair : allPairs()) {
        if (text == pair.resourceName) {
            return pair.resource;
        }
    }
    if (isNumber(text)) {
        const int number = parseInt(text, what);
        // The range decides here, not the table: a number within it is accepted even if no row of
        // allPairs() holds it.
        if (number >= ZANTOPERFEVENT_RESOURCE_CPU && number <= ZANTOPERFEVENT_RESOURCE_CRASH_DUMP) {
            return number;
        }
    }
    std::string names;
    for (int number = ZANTOPERFEVENT_RESOURCE_CPU; number <= ZANTOPERFEVENT_RESOURCE_CRASH_DUMP;
         ++number) {
        names += names.empty() ? "" : ", ";
        names += resourceName(number);
    }
    throw UsageError(what + ": unknown resource '" + std::string(text) + "' (one of " + names +
                     ", or 0 to 10)");
}

int parseResourceOf(const KindInfo& kind, std::string_view text, const std::string& what) {
    // Only the word "any" is special: a volume also takes "cpu" or "3", which parseResource()
    // reads as for the other kinds.
    if (kind.anyResource && text == "any") {
        return ZANTOPERFEVENT_RESOURCE_DISK_IO;
    }
    return parseResource(text, what);
}

std::string resourceName(int resource) {
    const char* name = nameOfResource(resource);
    return name != nullptr ? name : std::to_string(resource);
}

std::string resourceList(const KindInfo& kind) {
    if (kind.anyResource) {
        return "any";
    }
    std::string list;
    for (const int resource : kind.resources) {
        list += list.empty() ? "" : ", ";
        list += resourceName(resource);
    }
    return list;
}

bool measures(const KindInfo& kind, int resource) {
    if (kind.anyResource) {
        // Even a kind that ignores the resource refuses a number outside the known range, such as
        // 11.
        return resource >= ZANTOPERFEVENT_RESOURCE_CPU &&
               resource <= ZANTOPERFEVENT_RESOURCE_CRASH_DUMP;
    }
    for (const int measured : kind.resources) {
        if (measured == resource) {
            return true;
        }
    }
    return false;
}

void checkObject(const KindInfo& kind, const std::string& name, int resource) {
    if (kind.needsName && name.empty()) {
        throw UsageError(std::string("kind ") + kind.name + " needs the object's name");
    }
    // The name is part of the rule's identity: a name where the kind measures none would
    // file a second rule that measures exactly what the rule without it does.
    if (!kind.needsName && !name.empty()) {
        throw UsageError(std::string("kind ") + kind.name + " takes no object name, not '" + name +
                         "': its rules measure the same whatever the name");
    }
    if (!measures(kind, resource)) {
        throw UsageError("resource " + resourceName(resource) + " is not measured for kind " +
                         kind.name + " (" + kind.name + ": " + resourceList(kind) + ")");
    }
}

std::string describeObject(const KindInfo& kind, const std::string& name) {
    // A name given to a kind that uses none is left out: system with "x" is still "system".
    if (!kind.needsName || name.empty()) {
        return kind.name;
    }
    return std::string(kind.name) + " " + name;
}

}  // namespace zpe::tools
