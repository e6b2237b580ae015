#define ZPE_LOG_SOURCE "ValueGetter"
#include "value_getter/ResourceMonitorReply.h"

#include <climits>
#include <string>

#include <zantoplatform/transmitor.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>

namespace zpe {

bool requestCurrentFigures(Json::Value& ret_reply) {
    static const Json::Value request = [] {
        Json::Value r;
        r["request"] = "curr";
        return r;
    }();
    Transmitor transmitor("localhost");
    bool exchanged = true;
    if (transmitor.Transmit(request) < 0) {
        ZPE_LOG_ERR("Transmitor transmit fail.");
        exchanged = false;
    }
    if (transmitor.GetDataJson(ret_reply) < 0) {
        ZPE_LOG_ERR("Transmitor get reply fail.");
        exchanged = false;
    }
    return exchanged;
}

bool replyCarriesData(const Json::Value& reply) {
    if (findMember(reply, "data") == nullptr) {
        return false;
    }
    // "success" is read as a boolean the way the JSON library reads one (a number is
    // true when non-zero, null is false); a text or a container is not true.
    const Json::Value* success = findMember(reply, "success");
    return success != nullptr && (success->isBool() || success->isNumeric()) && success->asBool();
}

std::optional<int> readFigure(const Json::Value* figure) {
    if (figure == nullptr || figure->isNull()) {
        return 0;
    }
    if (figure->isInt()) {
        return figure->asInt();
    }
    // A real number in range is cut towards zero, as the JSON library reads it as int.
    if (figure->type() == Json::realValue && figure->asDouble() >= INT_MIN &&
        figure->asDouble() <= INT_MAX) {
        return figure->asInt();
    }
    return std::nullopt;
}

}  // namespace zpe
