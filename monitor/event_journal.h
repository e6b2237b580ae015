#ifndef ZPE_MONITOR_EVENT_JOURNAL_H
#define ZPE_MONITOR_EVENT_JOURNAL_H

// Where the monitor's rounds and events go on the box. On a terminal the table stays; off
// a terminal, and always when standard output is systemd's journal stream, the monitor
// prints no table but one line per event: to the journal as one entry with a priority, a
// message id per type of event and the event's fields (sd_journal_send), or, elsewhere, as
// a line of text. `--output table|events|json` overrides the choice.

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "events.h"

namespace zpe::monitor {

enum class OutputMode { Table, Events, Json };

// The mode that `--output` names ("table", "events", "json"); throws UsageError.
OutputMode parseOutputMode(const std::string& text);

// Whether `fd` is the stream that systemd's journal reads: JOURNAL_STREAM holds its
// device and inode ("8:12345").
bool isJournalStream(int fd);

// The mode when none is asked for: the table on a terminal that is not the journal's
// stream, events anywhere else.
OutputMode defaultOutputMode(int fd);

// The syslog priority of each event, by its type and, for a reached rule, by the rule's
// level: levels 0 and below notice (5), 1 warning (4), 2 and above err (3); a cleared
// rule and a value back info (6), no value warning (4), the service down err (3) and back
// info (6). `--priority LEVEL=PRIORITY` changes a level's.
class EventPriorities {
  public:
    // "2=crit", "1=4": a level and a priority by its name (emerg ... debug) or number 0-7.
    // Throws UsageError.
    void set(const std::string& assignment);
    int of(const Event& event) const;

  private:
    std::array<int, 3> _byLevel = {5, 4, 3};  // levels <= 0, 1, >= 2
};

// The message id of the journal's entries of one type of event, 32 hex digits.
const char* eventMessageId(EventType type);

// While it lives, and while standard error is the journal's stream, every line written to
// stderr starts with "<4>", so that the journal files the monitor's messages as warnings
// rather than at the stream's own priority.
class JournalWarnings {
  public:
    JournalWarnings();
    ~JournalWarnings();
    JournalWarnings(const JournalWarnings&) = delete;
    JournalWarnings& operator=(const JournalWarnings&) = delete;

  private:
    std::FILE* _original = nullptr;
};

class EventWriter {
  public:
    // `journal`: send each event to the journal with its fields; otherwise write a line
    // to `out`.
    EventWriter(std::FILE* out, bool journal, EventPriorities priorities);
    void write(const Event& event);

  private:
    bool sendToJournal(const Event& event, int priority) const;

    std::FILE* _out;
    bool _journal;
    EventPriorities _priorities;
};

}  // namespace zpe::monitor

#endif  // ZPE_MONITOR_EVENT_JOURNAL_H
