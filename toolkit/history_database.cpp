#include "history_database.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/read_file.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "errors.h"
#include "history_file_check.h"
#include "text.h"

namespace zpe::tools {

namespace {

constexpr size_t kMaxPlainFileName = 200;
constexpr size_t kKeptPrefix = 100;
constexpr const char* kSuffix = ".rrd";

// The rows of a fetch: the series' names and the values, row after row. Row i covers
// (start + i * step, start + (i + 1) * step].
struct FetchResult {
    time_t start = 0;
    time_t end = 0;
    unsigned long step = 0;
    std::vector<std::string> names;
    std::vector<double> data;

    // The index of the series called `name`, or -1.
    long series(const char* name) const {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    size_t rows() const {
        const size_t complete =
            step == 0 ? 0 : static_cast<size_t>((end - start) / static_cast<time_t>(step));
        return names.empty() ? 0 : std::min(complete, data.size() / names.size());
    }
    std::optional<double> at(size_t row, long series) const {
        if (series < 0) {
            return std::nullopt;
        }
        const double value = data[row * names.size() + static_cast<size_t>(series)];
        return std::isnan(value) ? std::nullopt : std::optional<double>(value);
    }
};

// The value after "KEY: " in a FETCH answer's header line, or nullopt.
std::optional<std::string> headerField(const std::string& line, const char* key) {
    const size_t length = std::strlen(key);
    if (line.compare(0, length, key) != 0 || line.compare(length, 2, ": ") != 0) {
        return std::nullopt;
    }
    return line.substr(length + 2);
}

// One header line of a FETCH answer into `result`; whether it was the last one, which
// names the series.
bool readFetchHeader(const std::string& line, FetchResult& result) {
    if (const auto start = headerField(line, "Start")) {
        result.start = std::strtol(start->c_str(), nullptr, 10);
    } else if (const auto end = headerField(line, "End")) {
        result.end = std::strtol(end->c_str(), nullptr, 10);
    } else if (const auto step = headerField(line, "Step")) {
        result.step = std::strtoul(step->c_str(), nullptr, 10);
    } else if (const auto names = headerField(line, "DSName")) {
        for (size_t at = 0; at < names->size();) {
            const size_t next = std::min(names->find(' ', at), names->size());
            if (next > at) {
                result.names.push_back(names->substr(at, next - at));
            }
            at = next + 1;
        }
        return true;
    }
    return false;
}

// rrdcached's FETCH: its header lines ("Start: T", "Step: S", "DSName: a b"), then one
// line per row, "TIME: V V", where a value may be "nan" or "-nan".
void fetchArchive(RrdcachedConnection& rrdcached, const std::string& path, const char* function,
                  time_t from, time_t to, FetchResult& result) {
    RrdcachedReply answer = rrdcached.command("FETCH " + path + " " + function + " " +
                                              std::to_string(from) + " " + std::to_string(to));
    if (answer.status < 0) {
        throw Failure("cannot read the history: " + answer.message);
    }
    result = FetchResult();
    bool rowsBegun = false;
    for (const std::string& line : answer.lines) {
        if (!rowsBegun) {
            rowsBegun = readFetchHeader(line, result);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            throw Failure("cannot read the history: rrdcached answered '" + line + "'");
        }
        const char* at = line.c_str() + colon + 1;
        for (size_t i = 0; i < result.names.size(); ++i) {
            char* end = nullptr;
            const double value = std::strtod(at, &end);
            if (end == at) {
                throw Failure("cannot read the history: rrdcached answered '" + line + "'");
            }
            result.data.push_back(value);
            at = end;
        }
    }
    if (result.step == 0 || result.names.empty()) {
        throw Failure("cannot read the history: rrdcached answered no rows");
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

// rrdcached's INFO lines, "KEY TYPE VALUE", by key: TYPE 1 is a count, 2 a text.
using InfoEntries = std::map<std::string, std::pair<int, std::string>>;

// The layout and the last update that rrdcached reads from the file's header, or the
// reason why the file is not a database of ours.
std::string readLayout(RrdcachedConnection& rrdcached, const std::string& path, off_t size,
                       HistoryFile& file) {
    const RrdcachedReply info = rrdcached.command("INFO " + path);
    if (info.status < 0) {
        return "is not a round-robin database: " + info.message;
    }
    InfoEntries entries;
    for (const std::string& line : info.lines) {
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second != std::string::npos) {
            entries[line.substr(0, first)] = {
                static_cast<int>(std::strtol(line.c_str() + first + 1, nullptr, 10)),
                line.substr(second + 1)};
        }
    }
    const auto count = [&](const std::string& key) -> std::optional<unsigned long> {
        const auto found = entries.find(key);
        if (found == entries.end() || found->second.first != 1) {
            return std::nullopt;
        }
        return std::strtoul(found->second.second.c_str(), nullptr, 10);
    };
    const auto text = [&](const std::string& key) -> std::string {
        const auto found = entries.find(key);
        return found == entries.end() || found->second.first != 2 ? std::string()
                                                                  : found->second.second;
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
    // librrd refuses a file too short for its header, but a file cut within its rows or
    // grown past them would be read as rows that were never written.
    if (static_cast<std::uint64_t>(size) != *header + rows * 2 * sizeof(double)) {
        return "is truncated or has bytes beyond its rows (" + std::to_string(size) + " bytes)";
    }
    file.layout = std::move(layout);
    return "";
}

// The check of the open file's header (history_file_check.h), before rrdcached is told of
// it: librrd, inside rrdcached, trusts the header's counts and steps, and a corrupt one
// kills the daemon (SIGFPE), which the writer would start again only to hand it the same
// file. Read at every open, also of a file known from before: a header changed in place
// would otherwise reach it.
std::string checkOpenFile(const UniqueFd& fd, off_t size, const std::string& path) {
    const size_t want =
        std::min(kHistoryHeaderMaxBytes, static_cast<size_t>(std::max<off_t>(0, size)));
    std::string start;
    if (zpe::readDescriptorBounded(fd.get(), want, zpe::OverCap::kKeepPrefix, start) != 0) {
        throw Failure("cannot read " + path + ": " + zpe::errnoText(errno).text);
    }
    return checkHistoryFile(start, static_cast<std::uint64_t>(size)).problem;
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

HistoryFile openHistoryFile(RrdcachedConnection& rrdcached, const std::string& path,
                            const HistoryFile* known) {
    HistoryFile file;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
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
    } else if (status.st_uid != geteuid()) {
        file.problem = "belongs to user " + std::to_string(status.st_uid);
    } else if (status.st_nlink != 1) {
        file.problem = "has " + std::to_string(status.st_nlink) + " links";
    } else if (file.problem = checkOpenFile(file.fd, status.st_size, path); !file.problem.empty()) {
        // rrdcached is never told of it.
    } else if (known != nullptr && known->layout && known->identity == file.identity) {
        file.layout = known->layout;
    } else {
        file.problem = readLayout(rrdcached, path, status.st_size, file);
    }
    if (!file.problem.empty()) {
        file.layout.reset();
    } else {
        // The header's last update leaves out what rrdcached holds and has not written yet.
        const RrdcachedReply last = rrdcached.expect("LAST " + path);
        file.lastUpdate = std::strtod(last.message.c_str(), nullptr);
    }
    return file;
}

void createHistoryDatabase(RrdcachedConnection& rrdcached, const std::string& path,
                           const HistoryLayout& layout, double lastUpdate, bool carryOver) {
    const long heartbeat = historyHeartbeat(layout);
    std::string command = "CREATE " + path + " -s " + std::to_string(layout.baseStep) + " -b " +
                          std::to_string(static_cast<long long>(std::floor(lastUpdate)));
    if (carryOver) {
        // librrd reads the source from the disk: what rrdcached still holds goes there first.
        rrdcached.expect("FLUSH " + path);
        command += " -r " + path;
    }
    command += " DS:value:GAUGE:" + std::to_string(heartbeat) + ":U:U";
    command += " DS:reached:GAUGE:" + std::to_string(heartbeat) + ":0:1";
    for (const HistoryArchive& archive : layout.archives) {
        // A consolidated row is known when at least half of its steps are.
        command += " RRA:" + archive.function + ":0.5:" + std::to_string(archive.pdpPerRow) + ":" +
                   std::to_string(archive.rows);
    }
    const RrdcachedReply reply = rrdcached.command(command);
    if (reply.status < 0) {
        throw Failure("cannot create " + path + ": " + reply.message);
    }
}

std::string historyUpdateLine(const std::string& path, double time, std::optional<double> value,
                              std::optional<bool> reached) {
    char update[96];
    const char* mark = reached ? (*reached ? "1" : "0") : "U";
    if (value && std::isfinite(*value)) {
        std::snprintf(update, sizeof update, "%.3f:%.17g:%s\n", time, *value, mark);
    } else {
        std::snprintf(update, sizeof update, "%.3f:U:%s\n", time, mark);
    }
    return "UPDATE " + path + " " + update;
}

bool isPastUpdateError(const std::string& message) {
    return message.find("illegal attempt to update using time") != std::string::npos;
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

}  // namespace

HistorySeries fetchHistory(RrdcachedConnection& rrdcached, const std::string& path,
                           const HistoryLayout& layout, double from, double to, long step,
                           size_t maxSamples) {
    const auto start = static_cast<time_t>(std::floor(from));
    const auto end = static_cast<time_t>(std::ceil(to));
    maxSamples = std::max<size_t>(1, maxSamples);
    // rrdcached's FETCH takes the finest archive that covers the span; the rows are then
    // put together into samples of the step asked for.
    FetchResult average;
    fetchArchive(rrdcached, path, "AVERAGE", start, end, average);
    // The finest tier keeps no maximum of its own: there, the maximum is the value.
    FetchResult maximum;
    const bool ownMaximum = static_cast<long>(average.step) != layout.baseStep;
    if (ownMaximum) {
        fetchArchive(rrdcached, path, "MAX", average.start, average.end, maximum);
    }
    const FetchResult& top = ownMaximum ? maximum : average;

    HistorySeries series;
    const auto rowStep = static_cast<long>(average.step);
    // Whole rows per sample, enough for the step asked for and the bound on samples.
    long rowsPerSample = std::max(1L, (std::max(step, 1L) + rowStep - 1) / rowStep);
    // librrd extends the span to whole rows and beyond its end; the rows that begin at or
    // after `to` are not asked for.
    const auto rowsAsked =
        static_cast<size_t>(std::max<time_t>(0, (end - average.start + rowStep - 1) / rowStep));
    const size_t rows = std::min(average.rows(), rowsAsked);
    // Both fetches find the same rows, unless an update came between them.
    const bool maximumFits =
        !ownMaximum ||
        (maximum.step == average.step && maximum.start == average.start && maximum.rows() >= rows);
    if (rows / static_cast<size_t>(rowsPerSample) > maxSamples) {
        rowsPerSample = static_cast<long>((rows + maxSamples - 1) / maxSamples);
    }
    series.step = rowsPerSample * rowStep;
    const SampleColumns columns{average.series("value"), average.series("reached"),
                                top.series("value"), top.series("reached"), maximumFits};
    for (size_t first = 0; first < rows; first += static_cast<size_t>(rowsPerSample)) {
        const size_t last = std::min(rows, first + static_cast<size_t>(rowsPerSample));
        series.samples.push_back(sampleOf(average, top, columns, first, last));
    }
    return series;
}

std::optional<HistorySeries> readHistory(RrdcachedConnection& rrdcached, const std::string& dir,
                                         const std::string& rule, double from, double to, long step,
                                         size_t maxSamples) {
    const std::string path = dir + "/" + historyFileName(rule);
    const HistoryFile file = openHistoryFile(rrdcached, path);
    if (file.missing()) {
        return std::nullopt;
    }
    if (!file.layout) {
        throw Failure(path + " " + file.problem);
    }
    return fetchHistory(rrdcached, path, *file.layout, from, to, step, maxSamples);
}

}  // namespace zpe::tools
