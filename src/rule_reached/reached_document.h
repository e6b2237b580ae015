#ifndef ZPE_RULE_REACHED_REACHED_DOCUMENT_H
#define ZPE_RULE_REACHED_REACHED_DOCUMENT_H

// The rule-reached document as this process last read or wrote it: the exact text, and
// the set of its keys. A call compares the segment's bytes with the text (one pass, no
// parse) and answers from the set when they are equal; any difference parses afresh.

#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "rule_reached/shm_segment.h"

namespace zpe::rule_reached {

class ReachedDocument {
  public:
    // Whether the segment holds exactly this document's text followed by its NUL. Never
    // true before a load.
    bool matches(const ShmAttachment& segment) const;

    // Reads and parses the segment's text (readDocument, which logs its failure). False on
    // failure, leaving the document empty: no later call answers from it.
    bool load(const ShmAttachment& segment);

    bool contains(std::string_view key) const { return _keys.find(key) != _keys.end(); }

    // Whether setting `key` to `reached` would give this very text: the key already is (or
    // is not) a member, and the text is the one the library writes for the document. Of a
    // loaded document only.
    bool unchangedBy(std::string_view key, bool reached) const {
        return _canonical && contains(key) == reached;
    }

    // The text of this document with `key` reached (or removed), compact and ordered by
    // key like every text the library writes. Of a loaded document only.
    std::string textWith(const std::string& key, bool reached) const;

    // Takes the change: `text` is textWith(key, reached), now in the segment.
    void apply(const std::string& key, bool reached, std::string text);

    const std::string& text() const { return _text; }

  private:
    bool _loaded = false;
    std::string _text;
    std::set<std::string, std::less<>> _keys;
    // Whether _text is writeReachedDocument(_keys): written by the library, or read as such.
    bool _canonical = false;
    // Set when some member's value is not `true` (a document that the library did not
    // write): changes then go through the JSON value, which keeps those values.
    std::unique_ptr<Json::Value> _foreign;
};

// The compact JSON text of an object whose members are `keys`, each with the value true,
// in the set's order: what the JSON library writes for the same object, in one pass.
std::string writeReachedDocument(const std::set<std::string, std::less<>>& keys);

}  // namespace zpe::rule_reached

#endif  // ZPE_RULE_REACHED_REACHED_DOCUMENT_H
