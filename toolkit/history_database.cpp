#include "history_database.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zantoutil/log.h>
#include <zantoutil/owned.h>
#include <zantoutil/read_file.h>
#include <zantoutil/text.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof(digest), digest);
    return zpe::hexDigits(digest, sizeof(digest));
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
    // checkHistoryFile has held the length to the header's rows; rrdcached's reading of the
    // header must agree.
    if (static_cast<std::uint64_t>(size) != *header + rows * 2 * sizeof(double)) {
        return "is truncated or has bytes beyond its rows (" + std::to_string(size) + " bytes)";
    }
    file.layout = std::move(layout);
    return "";
}

// The check of the open file's header (history_file_check.h), read at every open and
// before every fetch, even of a file known from the last round: librrd, inside rrdcached,
// trusts the header's counts and steps, and a corrupt one kills the daemon (SIGFPE), which
// the writer would start again only to hand it the same file. The first read covers the header of
// the default layout (2 KiB); a longer header is read once more, whole.
HistoryFileCheck checkOpenFile(const UniqueFd& fd, off_t size, const std::string& path) {
    constexpr size_t kFirstRead = size_t{4} * 1024;
    std::string start;
    HistoryFileCheck check;
    for (size_t want = kFirstRead;; want = static_cast<size_t>(check.headerBytes)) {
        // rrdcached opens a descriptor of its own: this offset is ours.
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

HistoryFile openHistoryFile(RrdcachedConnection& rrdcached, const std::string& path,
                            bool forWriting, const HistoryFile* known) {
    HistoryFile file;
    // rrdcached writes the files; this process only reads them.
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
    } else if (status.st_uid != geteuid() && (forWriting || status.st_uid != 0)) {
        file.problem = "belongs to user " + std::to_string(status.st_uid);
    } else if (!forWriting && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // What a group or everybody may write, another user may have planted or changed.
        file.problem = "is writable by other users";
    } else if (status.st_nlink != 1) {
        file.problem = "has " + std::to_string(status.st_nlink) + " links";
    } else if (file.problem = checkOpenFile(file.fd, status.st_size, path).problem;
               !file.problem.empty()) {
        // rrdcached is never told of it: its librrd would crash on it.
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

HistoryFileCheck checkOpenHistoryFile(const UniqueFd& fd, const std::string& path) {
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        throw Failure("cannot read the status of " + path + ": " + zpe::errnoText(errno).text);
    }
    return checkOpenFile(fd, status.st_size, path);
}

void createHistoryDatabase(RrdcachedConnection& rrdcached, const std::string& path,
                           const HistoryLayout& layout, double lastUpdate,
                           const std::string& carryOverFrom) {
    const long heartbeat = historyHeartbeat(layout);
    std::string command = "CREATE " + path + " -s " + std::to_string(layout.baseStep) + " -b " +
                          std::to_string(static_cast<long long>(std::floor(lastUpdate)));
    if (!carryOverFrom.empty()) {
        // rrdcached's librrd reads the source: its header is checked first, as at every
        // open, and what rrdcached still holds of it goes to the disk before.
        const UniqueFd source(
            open(carryOverFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!source.valid()) {
            throw Failure("cannot read " + carryOverFrom + ": " + zpe::errnoText(errno).text);
        }
        const HistoryFileCheck check = checkOpenHistoryFile(source, carryOverFrom);
        if (!check.problem.empty()) {
            throw Failure("cannot carry over " + carryOverFrom + ": it " + check.problem);
        }
        rrdcached.expect("FLUSH " + carryOverFrom);
        command += " -r " + carryOverFrom;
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

void appendHistoryUpdateLine(std::string& lines, const std::string& path, double time,
                             std::optional<double> value, std::optional<bool> reached) {
    // Every round formats a line per rule: std::to_chars, without printf's locale and
    // arbitrary-precision work. The value is written in its shortest form that reads back
    // as the same double, which is what "%.17g" guaranteed with more digits.
    char buf[64];
    lines += "UPDATE ";
    lines += path;
    lines += ' ';
    // The time to the millisecond: whole milliseconds, then the point put in.
    constexpr double kMostMilliseconds = 9e15;
    const double milliseconds = std::round(time * 1000);
    if (milliseconds >= 0 && milliseconds < kMostMilliseconds) {
        const auto whole = static_cast<long long>(milliseconds);
        const auto end = std::to_chars(buf, buf + sizeof buf, whole / 1000).ptr;
        const long long fraction = whole % 1000;
        const char digits[] = {'.', static_cast<char>('0' + fraction / 100),
                               static_cast<char>('0' + fraction / 10 % 10),
                               static_cast<char>('0' + fraction % 10)};
        lines.append(buf, end);
        lines.append(digits, sizeof digits);
    } else {
        const auto at = std::to_chars(buf, buf + sizeof buf, time, std::chars_format::fixed, 3);
        lines.append(buf, at.ec == std::errc() ? at.ptr : buf);
    }
    lines += ':';
    if (value && std::isfinite(*value)) {
        const auto end = std::to_chars(buf, buf + sizeof buf, *value);
        lines.append(buf, end.ec == std::errc() ? end.ptr : buf);
    } else {
        lines += 'U';
    }
    lines += reached ? (*reached ? ":1\n" : ":0\n") : ":U\n";
}

std::string historyUpdateLine(const std::string& path, double time, std::optional<double> value,
                              std::optional<bool> reached) {
    std::string line;
    appendHistoryUpdateLine(line, path, time, value, reached);
    return line;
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

// The samples of the rows of (start, end] from the archive that rrdcached picks, the finest
// that reaches back to `start`, merged into steps of at least `step`, at most `maxSamples`
// of them, into `series`.
void fetchRows(RrdcachedConnection& rrdcached, const std::string& path, const HistoryLayout& layout,
               time_t start, time_t end, long step, size_t maxSamples, HistorySeries& series) {
    FetchResult average;
    fetchArchive(rrdcached, path, "AVERAGE", start, end, average);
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
        fetchArchive(rrdcached, path, "MAX", average.start, average.end, maximum);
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

HistorySeries fetchHistory(RrdcachedConnection& rrdcached, const std::string& path,
                           const UniqueFd& fd, const HistoryLayout& layout, double from, double to,
                           long step, size_t maxSamples) {
    const HistoryFileCheck check = checkOpenHistoryFile(fd, path);
    if (!check.problem.empty()) {
        throw Failure("cannot read the history: the file " + check.problem);
    }
    // The last update that counts is rrdcached's: it writes what it holds before it reads.
    const double lastUpdate =
        std::strtod(rrdcached.expect("LAST " + path).message.c_str(), nullptr);
    HistorySeries series;
    series.step = std::max(step, layout.baseStep);
    series.lastUpdate = lastUpdate;
    // Nothing is written after the last update, and nothing is kept from before the reach
    // of the longest archive. librrd fills a span beyond them with rows of unknowns, as
    // many as the span holds at the step it picks: gigabytes for a span of centuries. Only
    // the steps that end within (from, to] are asked for, none that is still going on.
    from = std::max(from, lastUpdate - static_cast<double>(historyReach(layout)));
    to = std::min(to, lastUpdate);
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
        reaches.push_back(historyReach(layout));  // rrdcached answers from what there is
    }
    for (const long reach : reaches) {
        const auto start = static_cast<time_t>(
            std::floor(std::max(from, lastUpdate - static_cast<double>(reach))));
        if (end <= start) {
            break;
        }
        series.samples.clear();
        fetchRows(rrdcached, path, layout, start, end, step, maxSamples, series);
        if (holdsData(series)) {
            break;
        }
    }
    return series;
}

std::optional<HistorySeries> readHistory(RrdcachedConnection& rrdcached, const std::string& dir,
                                         const std::string& rule, double from, double to, long step,
                                         size_t maxSamples) {
    const std::string path = dir + "/" + historyFileName(rule);
    const HistoryFile file = openHistoryFile(rrdcached, path, false);
    if (file.missing()) {
        return std::nullopt;
    }
    if (!file.layout) {
        throw Failure(path + " " + file.problem);
    }
    return fetchHistory(rrdcached, path, file.fd, *file.layout, from, to, step, maxSamples);
}

}  // namespace zpe::tools
