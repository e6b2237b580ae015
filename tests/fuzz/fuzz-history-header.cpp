// A history database's header and archive definitions: the input is the start of a file,
// whose rows (zeros) the target adds up to the length that its header gives. The file then
// goes through what rrdcached's librrd does with a database once the readers and the
// writer have checked it: the header read (INFO), the last update (LAST), a fetch as
// rrdcached asks for it (FETCH), an update as it writes its queue out, and a creation that
// carries it over to another layout (CREATE -r). librrd must never crash or hang on a file
// that the check lets through, and a file that passes holds exactly its header and rows.

#include <rrd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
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
    if (!check.problem.empty()) {
        return 0;  // never handed to rrdcached
    }
    const std::string path = workPath("/input.rrd");
    writeFile(path, bytes);
    rrd_clear_error();
    if (rrd_info_t* info = rrd_info_r(path.c_str())) {
        rrd_info_free(info);
    }
    const time_t last = rrd_last_r(path.c_str());
    // rrdcached's FETCH asks for no step: librrd then takes the finest archive that covers
    // the span.
    time_t start = last - 86400;
    time_t end = last;
    unsigned long step = static_cast<unsigned long>(-1);
    unsigned long count = 0;
    char** names = nullptr;
    rrd_value_t* rows = nullptr;
    if (rrd_fetch_r(path.c_str(), "AVERAGE", &start, &end, &step, &count, &names, &rows) == 0) {
        for (unsigned long i = 0; i < count; ++i) {
            rrd_freemem(names[i]);
        }
        rrd_freemem(static_cast<void*>(names));
        rrd_freemem(rows);
    }
    const std::string update = std::to_string(static_cast<long long>(last) + 1) + ":1:1";
    const char* updates[] = {update.c_str()};
    rrd_updatex_r(path.c_str(), nullptr, RRD_SKIP_PAST_UPDATES, 1, updates);
    const HistoryLayout other = historyLayout(parseHistoryTiers("check:1h,1m:1d", "t"), 7);
    std::vector<std::string> definitions = {"DS:value:GAUGE:14:U:U", "DS:reached:GAUGE:14:0:1"};
    for (const HistoryArchive& archive : other.archives) {
        definitions.push_back("RRA:" + archive.function +
                              ":0.5:" + std::to_string(archive.pdpPerRow) + ":" +
                              std::to_string(archive.rows));
    }
    std::vector<const char*> argv;
    for (const std::string& definition : definitions) {
        argv.push_back(definition.c_str());
    }
    const char* sources[] = {path.c_str(), nullptr};
    rrd_create_r2(workPath("/carried.rrd").c_str(), 7, last + 2, 0, sources, nullptr,
                  static_cast<int>(argv.size()), argv.data());
    rrd_clear_error();
    return 0;
}
