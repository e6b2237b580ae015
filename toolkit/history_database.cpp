#include "history_database.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/read_file.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "errors.h"
#include "history_file_check.h"
#include "text.h"

namespace zpe::tools {

namespace {

constexpr size_t kMaxPlainFileName = 200;
constexpr size_t kKeptPrefix = 100;
constexpr const char* kSuffix = ".rrd";

using InfoList = Owned<rrd_info_t, rrd_info_free>;

// What librrd said about the last call on this thread; its errors are kept per thread.
std::string rrdError() {
    const char* text = rrd_get_error();
    std::string message = text != nullptr && *text != '\0' ? text : "failed";
    rrd_clear_error();
    return message;
}

// The rows of a fetch, which librrd allocates: the series' names and the values.
class FetchResult {
  public:
    FetchResult() = default;
    ~FetchResult() {
        for (unsigned long i = 0; names != nullptr && i < count; ++i) {
            rrd_freemem(names[i]);
        }
        rrd_freemem(static_cast<void*>(names));
        rrd_freemem(data);
    }
    FetchResult(const FetchResult&) = delete;
    FetchResult& operator=(const FetchResult&) = delete;

    time_t start = 0;
    time_t end = 0;
    unsigned long step = 0;
    unsigned long count = 0;
    char** names = nullptr;
    rrd_value_t* data = nullptr;

    // The index of the series called `name`, or -1.
    long series(const char* name) const {
        for (unsigned long i = 0; i < count; ++i) {
            if (std::string(names[i]) == name) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    size_t rows() const {
        return step == 0 ? 0 : static_cast<size_t>((end - start) / static_cast<time_t>(step));
    }
    std::optional<double> at(size_t row, long series) const {
        if (series < 0) {
            return std::nullopt;
        }
        const double value = data[row * count + static_cast<size_t>(series)];
        return std::isnan(value) ? std::nullopt : std::optional<double>(value);
    }
};

void fetchArchive(const std::string& path, const char* function, time_t from, time_t to,
                  unsigned long step, FetchResult& result) {
    result.start = from;
    result.end = to;
    result.step = step;
    rrd_clear_error();
    if (rrd_fetch_r(path.c_str(), function, &result.start, &result.end, &result.step, &result.count,
                    &result.names, &result.data) != 0) {
        // On a failure librrd has freed what it had allocated, without clearing the
        // pointers that it handed out.
        result.names = nullptr;
        result.data = nullptr;
        result.count = 0;
        throw Failure("cannot read the history: " + rrdError());
    }
}

std::string hexSha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw Failure("cannot hash a rule's name");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

// The layout and the last update that librrd reads from the file's header, or the reason
// why the file is not a database of ours.
std::string readLayout(const std::string& path, off_t size, HistoryFile& file) {
    rrd_clear_error();
    const InfoList info(rrd_info_r(path.c_str()));
    if (!info) {
        return "is not a round-robin database: " + rrdError();
    }
    std::map<std::string, const rrd_info_t*> entries;
    for (const rrd_info_t* entry = info.get(); entry != nullptr; entry = entry->next) {
        entries[entry->key] = entry;
    }
    const auto count = [&](const std::string& key) -> std::optional<unsigned long> {
        const auto found = entries.find(key);
        if (found == entries.end() || found->second->type != RD_I_CNT) {
            return std::nullopt;
        }
        return found->second->value.u_cnt;
    };
    const auto text = [&](const std::string& key) -> std::string {
        const auto found = entries.find(key);
        return found == entries.end() || found->second->type != RD_I_STR ||
                       found->second->value.u_str == nullptr
                   ? std::string()
                   : std::string(found->second->value.u_str);
    };
    const std::optional<unsigned long> step = count("step");
    const std::optional<unsigned long> header = count("header_size");
    const std::optional<unsigned long> valueIndex = count("ds[value].index");
    const std::optional<unsigned long> reachedIndex = count("ds[reached].index");
    size_t seriesCount = 0;
    for (const auto& [key, entry] : entries) {
        seriesCount += key.rfind("ds[", 0) == 0 && key.size() > 6 &&
                       key.compare(key.size() - 6, 6, ".index") == 0;
    }
    if (!step || !header || !valueIndex || !reachedIndex || seriesCount != 2) {
        return "is a round-robin database of other series";
    }
    HistoryLayout layout;
    layout.baseStep = static_cast<long>(*step);
    std::uint64_t rows = 0;
    for (size_t i = 0;; ++i) {
        const std::string prefix = "rra[" + std::to_string(i) + "].";
        const std::optional<unsigned long> archiveRows = count(prefix + "rows");
        const std::optional<unsigned long> pdp = count(prefix + "pdp_per_row");
        if (!archiveRows || !pdp) {
            break;
        }
        layout.archives.push_back(
            {text(prefix + "cf"), static_cast<long>(*pdp), static_cast<long>(*archiveRows)});
        rows += *archiveRows;
    }
    // checkHistoryFile has held the length to the header's rows; librrd's reading of the
    // header must agree.
    if (static_cast<std::uint64_t>(size) != *header + rows * 2 * sizeof(rrd_value_t)) {
        return "is truncated or has bytes beyond its rows (" + std::to_string(size) + " bytes)";
    }
    const auto last = entries.find("last_update");
    file.lastUpdate = last != entries.end() && last->second->type == RD_I_CNT
                          ? static_cast<double>(last->second->value.u_cnt)
                          : 0;
    file.layout = std::move(layout);
    return "";
}

// The check of the open file's header (history_file_check.h), read at every open and
// before every fetch, even of a file known from the last round: a header changed in place
// would otherwise reach librrd. The first read covers the header of the default layout
// (2 KiB); a longer header is read once more, whole.
HistoryFileCheck checkOpenFile(const UniqueFd& fd, off_t size, const std::string& path) {
    constexpr size_t kFirstRead = size_t{4} * 1024;
    std::string start;
    HistoryFileCheck check;
    for (size_t want = kFirstRead;; want = static_cast<size_t>(check.headerBytes)) {
        // librrd opens a descriptor of its own through /proc/self/fd: this offset is ours.
        if (lseek(fd.get(), 0, SEEK_SET) != 0 ||
            zpe::readDescriptorBounded(fd.get(), want, zpe::OverCap::kKeepPrefix, start) != 0) {
            throw Failure("cannot read " + path + ": " + zpe::errnoText(errno).text);
        }
        check = checkHistoryFile(start, static_cast<std::uint64_t>(size));
        if (check.headerBytes <= start.size() || start.size() < want ||
            check.headerBytes > kHistoryHeaderMaxBytes) {
            return check;
        }
    }
}

}  // namespace

std::string historyFileName(const std::string& rule) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    std::vector<size_t> boundaries;  // where each byte of the rule starts in `name`
    for (const char c : rule) {
        boundaries.push_back(name.size());
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '_' || byte == '-') {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0xf];
        }
    }
    if (name.empty() || name.size() > kMaxPlainFileName) {
        // Cut at a byte's start, never inside one of its %XX.
        size_t cut = 0;
        for (const size_t boundary : boundaries) {
            if (boundary > kKeptPrefix) {
                break;
            }
            cut = boundary;
        }
        name = name.substr(0, cut) + "~" + hexSha256(rule);
    }
    return name + kSuffix;
}

std::string descriptorPath(const UniqueFd& fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

HistoryFile openHistoryFile(const std::string& path, bool forWriting, const HistoryFile* known) {
    HistoryFile file;
    const int flags =
        (forWriting ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    file.fd = UniqueFd(open(path.c_str(), flags));
    if (!file.fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return file;
        }
        if (error == ELOOP) {
            file.problem = "is a symbolic link";
            return file;
        }
        if (error == EISDIR || error == ENXIO || error == ENODEV || error == ETXTBSY) {
            file.problem = "is not a regular file";
            return file;
        }
        throw Failure("cannot open " + path + ": " + zpe::errnoText(error).text);
    }
    struct stat status {};
    if (fstat(file.fd.get(), &status) != 0) {
        throw Failure("cannot read the status of " + path + ": " + zpe::errnoText(errno).text);
    }
    file.identity = {static_cast<unsigned long>(status.st_dev),
                     static_cast<unsigned long>(status.st_ino),
                     static_cast<long long>(status.st_size)};
    if (!S_ISREG(status.st_mode)) {
        file.problem = "is not a regular file";
    } else if (status.st_uid != geteuid() && (forWriting || status.st_uid != 0)) {
        file.problem = "belongs to user " + std::to_string(status.st_uid);
    } else if (!forWriting && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // What a group or everybody may write, another user may have planted or changed.
        file.problem = "is writable by other users";
    } else if (status.st_nlink != 1) {
        file.problem = "has " + std::to_string(status.st_nlink) + " links";
    } else if (file.problem = checkOpenFile(file.fd, status.st_size, path).problem;
               !file.problem.empty()) {
        // librrd never sees it.
    } else if (known != nullptr && known->layout && known->identity == file.identity) {
        file.layout = known->layout;
        file.lastUpdate = known->lastUpdate;
    } else {
        file.problem = readLayout(descriptorPath(file.fd), status.st_size, file);
    }
    if (!file.problem.empty()) {
        file.layout.reset();
    }
    return file;
}

void createHistoryDatabase(const std::string& path, const HistoryLayout& layout, double lastUpdate,
                           const UniqueFd* source) {
    const long heartbeat = historyHeartbeat(layout);
    std::vector<std::string> definitions = {
        "DS:value:GAUGE:" + std::to_string(heartbeat) + ":U:U",
        "DS:reached:GAUGE:" + std::to_string(heartbeat) + ":0:1"};
    for (const HistoryArchive& archive : layout.archives) {
        // A consolidated row is known when at least half of its steps are.
        definitions.push_back("RRA:" + archive.function +
                              ":0.5:" + std::to_string(archive.pdpPerRow) + ":" +
                              std::to_string(archive.rows));
    }
    std::vector<const char*> argv;
    argv.reserve(definitions.size());
    for (const std::string& definition : definitions) {
        argv.push_back(definition.c_str());
    }
    const std::string sourcePath = source != nullptr ? descriptorPath(*source) : "";
    const char* sources[] = {sourcePath.c_str(), nullptr};
    rrd_clear_error();
    if (rrd_create_r2(path.c_str(), static_cast<unsigned long>(layout.baseStep),
                      static_cast<time_t>(std::floor(lastUpdate)), 0,
                      source != nullptr ? sources : nullptr, nullptr, static_cast<int>(argv.size()),
                      argv.data()) != 0) {
        throw Failure("cannot create " + path + ": " + rrdError());
    }
}

void updateHistoryDatabase(const UniqueFd& fd, double time, std::optional<double> value,
                           std::optional<bool> reached) {
    char update[96];
    const bool known = value && std::isfinite(*value);
    if (known) {
        std::snprintf(update, sizeof update, "%.3f:%.17g:%s", time, *value,
                      reached ? (*reached ? "1" : "0") : "U");
    } else {
        std::snprintf(update, sizeof update, "%.3f:U:%s", time,
                      reached ? (*reached ? "1" : "0") : "U");
    }
    const std::string path = descriptorPath(fd);
    const char* argv[] = {update};
    rrd_clear_error();
    if (rrd_updatex_r(path.c_str(), nullptr, RRD_SKIP_PAST_UPDATES, 1, argv) != 0) {
        throw Failure(rrdError());
    }
}

namespace {

// The columns of the fetches that a sample reads: the average's, and the maximum's
// (the average itself on the finest tier), whose rows count only when `maximumFits`.
struct SampleColumns {
    long value;
    long reached;
    long topValue;
    long topReached;
    bool maximumFits;
};

// The sample of the rows [first, last) of the fetches, which ends with its last row.
HistorySample sampleOf(const FetchResult& average, const FetchResult& top,
                       const SampleColumns& columns, size_t first, size_t last) {
    const auto rowStep = static_cast<long>(average.step);
    HistorySample sample;
    sample.time = static_cast<double>(average.start) +
                  static_cast<double>(last) * static_cast<double>(rowStep);
    double valueSum = 0;
    double reachedSum = 0;
    size_t values = 0;
    size_t marks = 0;
    for (size_t row = first; row < last; ++row) {
        if (const std::optional<double> v = average.at(row, columns.value)) {
            valueSum += *v;
            ++values;
        }
        if (const std::optional<double> r = average.at(row, columns.reached)) {
            reachedSum += *r;
            ++marks;
        }
        if (columns.maximumFits) {
            if (const std::optional<double> m = top.at(row, columns.topValue)) {
                sample.maximum = std::max(sample.maximum.value_or(*m), *m);
            }
            if (const std::optional<double> m = top.at(row, columns.topReached)) {
                sample.reachedAtAll = sample.reachedAtAll || *m > 0;
            }
        }
    }
    if (values > 0) {
        sample.value = valueSum / static_cast<double>(values);
    }
    if (marks > 0) {
        sample.reachedShare = reachedSum / static_cast<double>(marks);
        sample.reachedAtAll = sample.reachedAtAll || *sample.reachedShare > 0;
    }
    return sample;
}

// The row step to ask librrd for, over (start, end] of a file last updated at `lastUpdate`:
// the coarsest of the archives that reach back to `start`, and not beyond `maxReach`, whose
// step is not above `enough`, else the finest that reaches back. librrd takes the archive that
// covers the span with the step nearest to the one asked for: asked for 10 min, it takes 15 min
// rows over 1 min ones, and a coarse tier whose first row is not complete yet answers unknown for
// data that a finer one holds. Asked for an archive's own step, it takes that archive.
long rowStepToAsk(const HistoryLayout& layout, double lastUpdate, time_t start, long enough,
                  long maxReach) {
    long coarsestEnough = 0;
    long finest = 0;
    for (const HistoryArchive& archive : layout.archives) {
        const long rowStep = archive.pdpPerRow * layout.baseStep;
        const long reach = rowStep * archive.rows;
        if (archive.function != "AVERAGE" || reach > maxReach ||
            lastUpdate - static_cast<double>(reach) > static_cast<double>(start)) {
            continue;
        }
        if (rowStep <= enough) {
            coarsestEnough = std::max(coarsestEnough, rowStep);
        }
        finest = finest == 0 ? rowStep : std::min(finest, rowStep);
    }
    return coarsestEnough != 0 ? coarsestEnough : finest != 0 ? finest : enough;
}

// The samples of the rows of (start, end] from the archive that librrd picks, merged into
// steps of at least `step`, at most `maxSamples` of them, into `series`.
void fetchRows(const std::string& path, const HistoryLayout& layout, double lastUpdate,
               long maxReach, time_t start, time_t end, long step, size_t maxSamples,
               HistorySeries& series) {
    const long span = static_cast<long>(end - start);
    const long enough = std::max(
        {step, 1L, (span + static_cast<long>(maxSamples) - 1) / static_cast<long>(maxSamples)});
    const long wanted = rowStepToAsk(layout, lastUpdate, start, enough, maxReach);
    FetchResult average;
    fetchArchive(path, "AVERAGE", start, end, static_cast<unsigned long>(wanted), average);
    const auto rowStep = static_cast<long>(average.step);
    // The finest tier keeps no maximum of its own: there, the maximum is the value. Elsewhere
    // it comes from the MAX archive of the same step, when the file has one.
    const bool finest = rowStep == layout.baseStep;
    const bool ownMaximum =
        !finest && std::any_of(layout.archives.begin(), layout.archives.end(),
                               [&](const HistoryArchive& archive) {
                                   return archive.function == "MAX" &&
                                          archive.pdpPerRow * layout.baseStep == rowStep;
                               });
    FetchResult maximum;
    if (ownMaximum) {
        fetchArchive(path, "MAX", average.start, average.end, average.step, maximum);
    }
    const FetchResult& top = ownMaximum ? maximum : average;

    // Whole rows per sample, enough for the step asked for and the bound on samples.
    long rowsPerSample = std::max(1L, (std::max(step, 1L) + rowStep - 1) / rowStep);
    // librrd extends the span to whole rows and beyond its end; the rows that end after
    // `to` are not asked for.
    const auto rowsAsked =
        static_cast<size_t>(std::max<time_t>(0, (end - average.start) / rowStep));
    const size_t rows = std::min(average.rows(), rowsAsked);
    // Both fetches find the same rows, unless an update came between them.
    const bool maximumFits = finest || (ownMaximum && maximum.step == average.step &&
                                        maximum.start == average.start && maximum.rows() >= rows);
    if (rows / static_cast<size_t>(rowsPerSample) > maxSamples) {
        rowsPerSample = static_cast<long>((rows + maxSamples - 1) / maxSamples);
    }
    series.step = rowsPerSample * rowStep;
    const SampleColumns columns{average.series("value"), average.series("reached"),
                                top.series("value"), top.series("reached"), maximumFits};
    // Merged steps end on whole multiples of their length, as librrd's own rows do (10 min
    // steps at :00, :10, ...): the first one may hold fewer rows.
    const auto perSample = static_cast<size_t>(rowsPerSample);
    const auto rowsBefore = static_cast<size_t>(average.start / rowStep) % perSample;
    for (size_t first = 0, last = perSample - rowsBefore; first < rows;
         first = last, last += perSample) {
        series.samples.push_back(sampleOf(average, top, columns, first, std::min(rows, last)));
    }
}

// Whether any sample holds what the monitor wrote: a value or a reached mark.
bool holdsData(const HistorySeries& series) {
    return std::any_of(
        series.samples.begin(), series.samples.end(),
        [](const HistorySample& sample) { return sample.value || sample.reachedShare; });
}

}  // namespace

HistorySeries fetchHistory(const UniqueFd& fd, const HistoryLayout& layout, double from, double to,
                           long step, size_t maxSamples) {
    const std::string path = descriptorPath(fd);
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        throw Failure(std::string("cannot read the history: ") + zpe::errnoText(errno).text);
    }
    const HistoryFileCheck check = checkOpenFile(fd, status.st_size, path);
    if (!check.problem.empty()) {
        throw Failure("cannot read the history: the file " + check.problem);
    }
    HistorySeries series;
    series.step = std::max(step, layout.baseStep);
    series.lastUpdate = check.lastUpdate;
    // Nothing is written after the last update, and nothing is kept from before the reach
    // of the longest archive. librrd fills a span beyond them with rows of unknowns, as
    // many as the span holds at the step it picks: gigabytes for a span of centuries. Only
    // the steps that end within (from, to] are asked for, none that is still going on.
    from = std::max(from, check.lastUpdate - static_cast<double>(historyReach(layout)));
    to = std::min(to, check.lastUpdate);
    if (std::floor(to) <= std::floor(from)) {
        return series;
    }
    const auto end = static_cast<time_t>(std::floor(to));
    maxSamples = std::max<size_t>(1, maxSamples);
    // The archives' reaches, longest first. A coarse tier holds nothing yet of a rule newer
    // than its first complete row: its answer would be all unknown while a finer tier holds
    // the data. The span is then cut to the reach of the next finer tier, until one holds
    // data or none is finer.
    std::vector<long> reaches;
    for (const HistoryArchive& archive : layout.archives) {
        if (archive.function == "AVERAGE") {
            reaches.push_back(archive.pdpPerRow * layout.baseStep * archive.rows);
        }
    }
    std::sort(reaches.rbegin(), reaches.rend());
    reaches.erase(std::unique(reaches.begin(), reaches.end()), reaches.end());
    if (reaches.empty()) {
        reaches.push_back(historyReach(layout));  // librrd answers from what there is
    }
    for (const long reach : reaches) {
        const auto start = static_cast<time_t>(
            std::floor(std::max(from, check.lastUpdate - static_cast<double>(reach))));
        if (end <= start) {
            break;
        }
        series.samples.clear();
        fetchRows(path, layout, check.lastUpdate, reach, start, end, step, maxSamples, series);
        if (holdsData(series)) {
            break;
        }
    }
    return series;
}

std::optional<HistorySeries> readHistory(const std::string& dir, const std::string& rule,
                                         double from, double to, long step, size_t maxSamples) {
    const std::string path = dir + "/" + historyFileName(rule);
    const HistoryFile file = openHistoryFile(path, false);
    if (file.missing()) {
        return std::nullopt;
    }
    if (!file.layout) {
        throw Failure(path + " " + file.problem);
    }
    return fetchHistory(file.fd, *file.layout, from, to, step, maxSamples);
}

}  // namespace zpe::tools
