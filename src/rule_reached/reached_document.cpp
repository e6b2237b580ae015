#include "rule_reached/reached_document.h"

#include <cstring>
#include <utility>

#include <zantoutil/json.h>

namespace zpe::rule_reached {

namespace {

// Appends `text` as a JSON string, escaped as the JSON library escapes it when it writes
// UTF-8: the quote, the backslash and the control characters, each byte at and above
// 0x80 as it is.
void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // The bytes that need no escape go in runs: a rule key has none that need one.
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xf]);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

void appendMember(std::string& out, std::string_view key) {
    if (out.size() > 1) {
        out.push_back(',');
    }
    appendQuoted(out, key);
    out.append(":true");
}

// The text of `keys` with `key` added (reached) or left out, in one pass.
std::string writeChanged(const std::set<std::string, std::less<>>& keys, const std::string& key,
                         bool reached, size_t sizeHint) {
    std::string out;
    out.reserve(sizeHint + key.size() + 16);
    out.push_back('{');
    bool placed = !reached;
    for (const std::string& member : keys) {
        if (!placed && key <= member) {
            appendMember(out, key);
            placed = true;
            if (key == member) {
                continue;
            }
        }
        if (!reached && member == key) {
            continue;
        }
        appendMember(out, member);
    }
    if (!placed) {
        appendMember(out, key);
    }
    out.push_back('}');
    return out;
}

}  // namespace

std::string writeReachedDocument(const std::set<std::string, std::less<>>& keys) {
    std::string out("{");
    for (const std::string& member : keys) {
        appendMember(out, member);
    }
    out.push_back('}');
    return out;
}

bool ReachedDocument::matches(const ShmAttachment& segment) const {
    // The text and its NUL must both lie in the segment; comparing the NUL too makes the
    // segment's text end where this one does.
    return _loaded && segment.size() > _text.size() &&
           std::memcmp(segment.data(), _text.c_str(), _text.size() + 1) == 0;
}

bool ReachedDocument::load(const ShmAttachment& segment) {
    _loaded = false;
    _canonical = false;
    _keys.clear();
    _foreign.reset();
    std::string text;
    Json::Value root;
    if (!readDocument(segment, text, root)) {
        _text.clear();
        return false;
    }
    bool foreign = false;
    for (auto it = root.begin(); it != root.end(); ++it) {
        _keys.emplace_hint(_keys.end(), it.name());
        foreign = foreign || !(it->isBool() && it->asBool());
    }
    if (foreign) {
        _foreign = std::make_unique<Json::Value>(std::move(root));
    }
    _canonical = !foreign && writeReachedDocument(_keys) == text;
    _text = std::move(text);
    _loaded = true;
    return true;
}

std::string ReachedDocument::textWith(const std::string& key, bool reached) const {
    if (_foreign == nullptr) {
        return writeChanged(_keys, key, reached, _text.size());
    }
    Json::Value root = *_foreign;
    if (reached) {
        root[key] = true;
    } else {
        root.removeMember(key);
    }
    return zpe::toString(root);
}

void ReachedDocument::apply(const std::string& key, bool reached, std::string text) {
    if (reached) {
        _keys.insert(key);
    } else {
        _keys.erase(key);
    }
    if (_foreign != nullptr) {
        if (reached) {
            (*_foreign)[key] = true;
        } else {
            _foreign->removeMember(key);
        }
    }
    _canonical = _foreign == nullptr;
    _text = std::move(text);
}

}  // namespace zpe::rule_reached
