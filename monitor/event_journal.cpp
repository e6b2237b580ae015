/*
 * Turns the monitor's events into output, either as a journal entry with fields or as one line of
 * text. The texts of --output and --priority are parsed here into a mode and a table of
 * priorities; EventWriter asks that table for each event, then tries the journal and falls back to
 * its stream. The test for systemd's journal stream is shared: the default mode rests on it, and
 * so does JournalWarnings, which swaps the process's stderr for a stream that prefixes lines. As
 * that pointer is global, nested JournalWarnings objects must end in the reverse order of their
 * making.
 */
#include "event_journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors.h"
#include "event_fields.h"
#include "output.h"
#include "utc_time.h"

// sd_journal_sendv takes the fields as given, with no printf format.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace zpe::monitor {

namespace {

// Indexed by the syslog number, so the order is fixed: parsePriority returns the index as the
// priority, and EventWriter::write prints the name found at it.
constexpr const char* kPriorityNames[] = {"emerg",   "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};

// A whole number in decimal, all of `text`; none otherwise.
std::optional<int> wholeNumber(const std::string& text) {
    int number = 0;
    // from_chars takes a minus sign but no plus sign or leading blank: "-1" gives -1, while "+1",
    // " 1", "1x" and a number too large for int give none.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Names are compared exactly, in lower case, before the text is tried as a number: "warning" and
// "4" both give 4, "Warning" and "8" throw.
int parsePriority(const std::string& text) {
    for (int i = 0; i < 8; ++i) {
        if (text == kPriorityNames[i]) {
            return i;
        }
    }
    const std::optional<int> number = wholeNumber(text);
    if (!number || *number < LOG_EMERG || *number > LOG_DEBUG) {
        throw tools::UsageError("--priority: '" + text +
                                "' is not a priority (emerg ... debug, 0-7)");
    }
    return *number;
}

// The state of standard error while JournalWarnings prefixes its lines.
struct PrefixedStream {
    int fd = STDERR_FILENO;
    // Kept between calls, as stdio may hand over one line in several pieces, and the line must get
    // a single prefix.
    bool atLineStart = true;
};

ssize_t writePrefixed(void* cookie, const char* data, size_t size) {
    auto* stream = static_cast<PrefixedStream*>(cookie);
    std::string text;
    text.reserve(size + 8);
    for (size_t i = 0; i < size; ++i) {
        // The prefix waits for a line's first byte, so text that ends in a line feed leaves no
        // bare "<4>" behind: "a\nb\n" becomes "<4>a\n<4>b\n".
        if (stream->atLineStart) {
            text += "<4>";
        }
        text += data[i];
        stream->atLineStart = data[i] == '\n';
    }
    size_t written = 0;
    // write() may take a part of the text, or be interrupted by a signal before it takes any; the
    // loop goes on from the first byte not yet written.
    while (written < text.size()) {
        const ssize_t n = ::write(stream->fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // The caller's count, not that of the longer prefixed text, because stdio measures its own
    // buffer by it.
    return static_cast<ssize_t>(size);
}

// Runs from fclose: once fopencookie has succeeded, the stream owns the cookie.
int closePrefixed(void* cookie) {
    delete static_cast<PrefixedStream*>(cookie);
    return 0;
}

}  // namespace

JournalWarnings::JournalWarnings() {
    // On this return _original stays null, which tells the destructor that there is nothing to
    // undo.
    if (!isJournalStream(STDERR_FILENO)) {
        return;
    }
    auto* cookie = new PrefixedStream;
    cookie_io_functions_t functions{};
    functions.write = writePrefixed;
    functions.close = closePrefixed;
    std::FILE* prefixed = fopencookie(cookie, "w", functions);
    if (prefixed == nullptr) {
        delete cookie;
        return;
    }
    // Must come before the first output to the stream. Line buffering passes on each finished line
    // at once, where a full buffer would hold warnings back.
    setvbuf(prefixed, nullptr, _IOLBF, 0);
    // Whatever the old stream still holds goes out first, so that the messages keep their order.
    std::fflush(stderr);
    _original = stderr;
    stderr = prefixed;  // the process's messages, from every part of the monitor
}

JournalWarnings::~JournalWarnings() {
    if (_original != nullptr) {
        std::FILE* prefixed = stderr;
        // Put back before the fclose, so that stderr does not name a closed stream. The fclose
        // then writes out what is left and frees the cookie.
        stderr = _original;
        std::fclose(prefixed);
    }
}

OutputMode parseOutputMode(const std::string& text) {
    if (text == "table") {
        return OutputMode::Table;
    }
    if (text == "events") {
        return OutputMode::Events;
    }
    if (text == "json") {
        return OutputMode::Json;
    }
    throw tools::UsageError("--output: '" + text + "' is not one of table, events, json");
}

// The variable alone proves nothing, as a child process inherits it even when its output is
// redirected; hence the comparison with the device and inode of `fd` itself.
bool isJournalStream(int fd) {
    // Read once, at the start, before any thread changes the environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(fd, &status) != 0) {
        return false;
    }
    // "DEVICE:INODE", both in decimal, and nothing after.
    const std::string_view text(stream);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // For "8:12345" this reads 8 and stops at the colon, and the second call reads 12345 from the
    // byte after it.
    const auto [colon, deviceError] =
        std::from_chars(text.data(), text.data() + text.size(), device);
    if (deviceError != std::errc() || colon == text.data() + text.size() || *colon != ':') {
        return false;
    }
    const auto [end, inodeError] = std::from_chars(colon + 1, text.data() + text.size(), inode);
    return inodeError == std::errc() && end == text.data() + text.size() &&
           device == static_cast<unsigned long long>(status.st_dev) &&
           inode == static_cast<unsigned long long>(status.st_ino);
}

OutputMode defaultOutputMode(int fd) {
    return isatty(fd) == 1 && !isJournalStream(fd) ? OutputMode::Table : OutputMode::Events;
}

// Both halves are parsed before the table changes, so a throw leaves it as it was. Levels share
// slots: "-3=info" also sets level 0, and "5=crit" also sets level 2.
void EventPriorities::set(const std::string& assignment) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) {
        throw tools::UsageError("--priority: '" + assignment + "' is not LEVEL=PRIORITY");
    }
    const std::optional<int> level = wholeNumber(assignment.substr(0, equals));
    if (!level) {
        throw tools::UsageError("--priority: '" + assignment.substr(0, equals) +
                                "' is not a level");
    }
    const int priority = parsePriority(assignment.substr(equals + 1));
    _byLevel[*level <= 0 ? 0 : (*level == 1 ? 1 : 2)] = priority;
}

int EventPriorities::of(const Event& event) const {
    switch (event.type) {
        case EventType::Reached:
            return _byLevel[event.level <= 0 ? 0 : (event.level == 1 ? 1 : 2)];
        case EventType::NoValue:
            return LOG_WARNING;
        case EventType::ServiceDown:
            return LOG_ERR;
        case EventType::Stalled:
        case EventType::OutboxDropping:
            return LOG_WARNING;
        case EventType::Cleared:
        case EventType::Value:
        case EventType::ServiceUp:
        case EventType::Heartbeat:
            break;
    }
    return LOG_INFO;
}

// Readers of the journal select entries by MESSAGE_ID, so an id has to stay with its type.
// ServiceUp leaves the switch and takes the id at the end.
const char* eventMessageId(EventType type) {
    switch (type) {
        case EventType::Reached:
            return "4925421c3ed74bd4ab304581dcc5e9f1";
        case EventType::Cleared:
            return "e8270f5aed904d3d8116affec9920ea4";
        case EventType::NoValue:
            return "327c3de3a77b4ca0ad575e7a0f26e316";
        case EventType::Value:
            return "7880957bfec6414abe2f68f9a17398c7";
        case EventType::ServiceDown:
            return "87fb793e8db74cae8356acd93a1f044f";
        case EventType::Heartbeat:
            return "c3b1e0d26a4f4b0f9d0e6a1f5b7c2e41";
        case EventType::Stalled:
            return "5f0a9c7e2b3d4e6f8a1b2c3d4e5f6a7b";
        case EventType::OutboxDropping:
            return "9e8d7c6b5a4f4e3d8c2b1a0f9e8d7c6b";
        case EventType::ServiceUp:
            break;
    }
    return "2a3d533cfbb24f94a9d2171b112ce095";
}

EventWriter::EventWriter(std::FILE* out, bool journal, EventPriorities priorities)
    : _out(out), _journal(journal), _priorities(priorities) {}

bool EventWriter::sendToJournal(const Event& event, int priority) const {
    // Every field as "NAME=value", the value's bytes as they are: the journal's native
    // protocol carries line feeds and any other byte in a field.
    std::vector<std::string> fields = {
        std::string("MESSAGE_ID=") + eventMessageId(event.type),
        "PRIORITY=" + std::to_string(priority),
        "SYSLOG_IDENTIFIER=zantoperfevent",
    };
    const std::vector<std::string> own = journalFields(event);
    fields.insert(fields.end(), own.begin(), own.end());
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (std::string& field : fields) {
        // The vectors point into the strings of `fields` and copy nothing, so `fields` must be
        // complete before this loop and stay unchanged until the send is done.
        vectors.push_back({field.data(), field.size()});
    }
    return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) == 0;
}

void EventWriter::write(const Event& event) {
    const int priority = _priorities.of(event);
    if (_journal && sendToJournal(event, priority)) {
        return;
    }
    // On the journal's stream without its socket, the "<N>" prefix still gives the line
    // its priority.
    if (_journal) {
        std::fprintf(_out, "<%d>%s\n", priority, eventMessage(event).c_str());
    } else {
        // eventMessage escapes line feeds, so one event stays one line here whatever its names
        // contain.
        std::fprintf(_out, "%s %s %s %s\n", tools::formatUtcTime(event.time).c_str(),
                     kPriorityNames[priority], eventTypeName(event.type),
                     eventMessage(event).c_str());
    }
    // A pipe or a file is fully buffered by default, and its reader would otherwise see the event
    // much later.
    std::fflush(_out);
}

}  // namespace zpe::monitor
