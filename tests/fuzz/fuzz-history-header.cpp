// A history database's header and archive definitions: the input is the start of a file,
// whose rows (zeros) the target adds up to the length that its header gives. The file then
// goes through what the readers and the writer do with a database: the open and its check,
// and for a file that passes, a fetch, an update and a creation that carries it over to
// another layout. librrd must never crash or hang on a file that the check lets through,
// and a file that passes holds exactly its header and rows.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "errors.h"
#include "fuzz_check.h"
#include "history_database.h"
#include "history_file_check.h"
#include "history_tiers.h"

namespace {

// The largest file that the target writes: rows beyond it are not what the check is about.
constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

// A folder of the run's own, made at the start and removed at its end. Plain storage: the
// removal runs at exit, after static objects may have gone.
char gWorkDir[4096];

std::string workPath(const char* name) {
    return std::string(gWorkDir) + name;
}

void removeWorkFiles() {
    for (const char* name : {"/input.rrd", "/carried.rrd"}) {
        unlink(workPath(name).c_str());
    }
}

void writeFile(const std::string& path, const std::string& bytes) {
    FILE* out = fopen(path.c_str(), "we");
    ZPE_FUZZ_CHECK(out != nullptr);
    ZPE_FUZZ_CHECK(fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    ZPE_FUZZ_CHECK(fclose(out) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    snprintf(gWorkDir, sizeof gWorkDir, "%s/fuzz-history-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (mkdtemp(gWorkDir) == nullptr) {
        abort();
    }
    atexit([] {
        removeWorkFiles();
        rmdir(gWorkDir);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zpe::tools;
    std::string bytes(zpe::fuzz::textOf(data, size));
    const HistoryFileCheck first = checkHistoryFile(bytes, bytes.size());
    if (first.expectedBytes > bytes.size() && first.expectedBytes <= kMaxFileBytes) {
        bytes.resize(first.expectedBytes, '\0');
    }
    const HistoryFileCheck check = checkHistoryFile(bytes, bytes.size());
    if (check.problem.empty()) {
        ZPE_FUZZ_CHECK(check.expectedBytes == bytes.size());
        ZPE_FUZZ_CHECK(check.headerBytes <= kHistoryHeaderMaxBytes);
    }
    removeWorkFiles();
    const std::string path = workPath("/input.rrd");
    writeFile(path, bytes);
    try {
        HistoryFile file = openHistoryFile(path, true);
        // A file that fails the check never has a layout.
        ZPE_FUZZ_CHECK(check.problem.empty() || !file.layout);
        if (!file.layout) {
            return 0;
        }
        const double last = file.lastUpdate;
        fetchHistory(file.fd, *file.layout, last - 86400, last, 0, 720);
        updateHistoryDatabase(file.fd, last + 1, 1.0, true);
        const HistoryLayout other = historyLayout(parseHistoryTiers("check:1h,1m:1d", "t"), 7);
        createHistoryDatabase(workPath("/carried.rrd"), other, last + 2, &file.fd);
    } catch (const Failure&) {
        // librrd's refusal of a file is an answer, not a crash.
    }
    return 0;
}
