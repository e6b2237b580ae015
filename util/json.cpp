#include <zantoutil/json.h>

#include <zantoutil/read_file.h>

namespace zpe {

bool fromFile(const std::string& path, Json::Value& ret_value) {
    // Through the bounded reader, not a stream: a stream opens a folder and then throws
    // from its first read.
    std::string text;
    if (readFileBounded(path.c_str(), kMaxJsonFileBytes, OverCap::kFail, text) != 0) {
        return false;
    }
    return fromText(text, ret_value);
}

bool fromText(std::string_view text, Json::Value& ret_value) {
    Json::Value parsed;
    Json::Reader reader;
    try {
        if (!reader.parse(text.data(), text.data() + text.size(), parsed, false)) {
            return false;
        }
    } catch (const Json::Exception&) {
        return false;  // nested beyond the reader's depth limit
    }
    ret_value.swap(parsed);
    return true;
}

std::string toString(const Json::Value& value) {
    // One builder for the process: building it is the costly part of a small write.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        // A reader that collects comments attaches them to the values, and the builder
        // would write a "//" comment without the line break that ends it, turning the rest
        // of the one-line text into comment.
        b["commentStyle"] = "None";
        b["emitUTF8"] = true;
        return b;
    }();
    return Json::writeString(builder, value);
}

const Json::Value* findMember(const Json::Value& object, std::string_view name) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(name.data(), name.data() + name.size());
}

}  // namespace zpe
