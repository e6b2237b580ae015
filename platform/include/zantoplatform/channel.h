#ifndef ZANTOPLATFORM_REQUEST_CHANNEL_CHANNEL_H
#define ZANTOPLATFORM_REQUEST_CHANNEL_CHANNEL_H

// What the client of the local request channel and the resource-monitoring service agree
// on: where the service listens and how a message is framed on the stream.
//
// A message is a 4-byte length in network byte order followed by that many bytes of JSON
// text. A connection carries requests and their replies in turn; the client sends one
// request, reads one reply and closes.

#include <arpa/inet.h>
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace zpe::channel {

// The service of the host "localhost". The folder is root's, mode 0755, so that no other
// user can put a socket there.
inline constexpr const char* kResourceMonitorDir = "/run/zanto";
inline constexpr const char* kResourceMonitorSocket = "/run/zanto/resource_monitor.sock";

inline constexpr size_t kHeaderSize = 4;
// A request is a few dozen bytes; anything near this bound is not one.
inline constexpr uint32_t kMaxRequestSize = 64 * 1024;
// A reply holds one entry per block device: a few dozen bytes each.
inline constexpr uint32_t kMaxReplySize = 1024 * 1024;
// Bound of each phase of the client: connecting and sending, then receiving.
inline constexpr int kTimeoutMs = 3000;

inline std::string encodeFrame(std::string_view payload) {
    const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
    std::string frame(kHeaderSize, '\0');
    std::memcpy(frame.data(), &length, kHeaderSize);
    frame.append(payload);
    return frame;
}

inline uint32_t decodeFrameLength(const char* header) {
    uint32_t length = 0;
    std::memcpy(&length, header, kHeaderSize);
    return ntohl(length);
}

// Parses the JSON text of one message into `ret_value`: exactly one value, nothing after it.
// False, with `ret_value` untouched, for anything else. The text comes from another
// process: nesting beyond the reader's depth bound makes the JSON library throw, and that
// is one more malformed message, not an exception for the caller.
//
// Each thread keeps one reader: making one costs about as much as parsing a reply, and a
// reader holds its state while it parses, so threads cannot share one. A reader starts
// afresh at every parse, also after one that threw.
inline bool parseMessage(std::string_view text, Json::Value& ret_value) {
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        builder["rejectDupKeys"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            return false;
        }
    } catch (const Json::Exception&) {
        return false;
    }
    ret_value.swap(parsed);
    return true;
}

}  // namespace zpe::channel

#endif  // ZANTOPLATFORM_REQUEST_CHANNEL_CHANNEL_H
