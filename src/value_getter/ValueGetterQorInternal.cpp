#define ZPE_LOG_SOURCE "ValueGetter"

#include <zantoperfevent/ValueGetterQorInternal.h>

#include <errno.h>
#include <glob.h>
#include <sys/stat.h>

#include <nettle/md5.h>

#include <cstdio>
#include <memory>
#include <utility>

#include <zantoclient/platform_owners.h>
#include <zantoplatform/fsinfo.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>
#include <zantoutil/text.h>

namespace ZANTO_PERF_EVENT {

namespace {

constexpr const char* kVolumeDumpPattern = "/volume*/@*.core";
constexpr const char* kCrashDirDumpPattern = "/var/crash/@*.core";

// The errno of the directory that stopped the last expansion, for the log line: glob's
// own clean-up may overwrite errno before it returns.
thread_local int t_globErrno = 0;

// Stops the expansion at a directory that cannot be read, except one that does not exist:
// a system without a crash directory has no dumps there, and must still report the dumps
// on its volumes. (GLOB_ERR would stop at that one too, whatever this function answers.)
int stopAtUnreadableDirectory(const char* /*path*/, int error) {
    if (error == ENOENT) {
        return 0;
    }
    t_globErrno = error;
    return 1;
}

double measureUsedShare(const char* mountPath) {
    zpe::FsInfoOwner info;
    const int rc = FSInfoGet(mountPath, zpe::outPtr(info));
    if (rc <= 0 || info == nullptr) {
        ZPE_LOG_ERR("Error to Get FSINFO.");
        return -1.0;
    }
    const double freeSpace = static_cast<double>(info->ullFree);
    const double totalSize = static_cast<double>(info->ullTotal);
    // A file system without blocks (a pseudo file system) has no used share.
    if (totalSize == 0.0) {
        return -1.0;
    }
    return 100.0 - (freeSpace / totalSize) * 100.0;
}

// The MD5 digest of `text` as 32 lowercase hexadecimal digits. Nettle's, which has no
// configuration to load: OpenSSL's first digest initialises its providers and reads its
// configuration, megabytes resident in every process that measures crash dumps.
std::string md5Hex(const std::string& text) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof(digest), digest);
    return zpe::hexDigits(digest, sizeof(digest));
}

}  // namespace

ValueGetterQorInternal::ValueGetterQorInternal(std::string name, ZANTOPERFEVENT_RESOURCE_TYPE type)
    : ValueGetter(std::move(name), type) {}

ValueGetterQorInternal::~ValueGetterQorInternal() = default;

std::string ValueGetterQorInternal::GetHash() {
    return _hash;
}

double ValueGetterQorInternal::GetValue() {
    switch (_type) {
        case ZANTOPERFEVENT_RESOURCE_ROOT_USAGE:
            return measureUsedShare("/");
        case ZANTOPERFEVENT_RESOURCE_TMP_USAGE:
            return measureUsedShare("/tmp");
        case ZANTOPERFEVENT_RESOURCE_CRASH_DUMP:
            break;
        default:
            return -1.0;
    }

    glob_t expansion{};
    const zpe::Owned<glob_t, globfree> freeExpansion(&expansion);  // also after a failed glob
    // glob is unsafe beside other threads only for a '~' pattern (the user database) and
    // through the locale, which the library never changes.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    int rc = glob(kVolumeDumpPattern, 0, stopAtUnreadableDirectory, &expansion);
    if (rc == 0 || rc == GLOB_NOMATCH) {
        // Appended after the volumes' matches, each expansion sorted on its own.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
        rc = glob(kCrashDirDumpPattern, GLOB_APPEND, stopAtUnreadableDirectory, &expansion);
    }
    if (rc == GLOB_ABORTED) {
        errno = t_globErrno;
        ZPE_LOG_ERR("Fail to glob the coredump files, Error=%s", zpe::errnoText().text);
        return -1.0;
    }
    if (rc == GLOB_NOSPACE) {
        errno = ENOMEM;
        ZPE_LOG_ERR("Fail to alloc glob function, Error=%s", zpe::errnoText().text);
        return -1.0;
    }

    // Name -> modification time; the object's members are ordered by name, so the same
    // files with the same times always give the same text and the same digest.
    Json::Value dumps(Json::objectValue);
    const size_t count = expansion.gl_pathc;
    for (size_t i = 0; i < count; ++i) {
        const char* path = expansion.gl_pathv[i];
        struct stat st;
        // A dump removed since the expansion fails here.
        if (stat(path, &st) != 0) {
            ZPE_LOG_ERR("Fail to stat the coredump files, Error=%s", zpe::errnoText().text);
            return -1.0;
        }
        dumps[path] = Json::Int64(st.st_mtime);
    }
    _hash = md5Hex(zpe::toString(dumps));
    return static_cast<double>(count);
}

}  // namespace ZANTO_PERF_EVENT
