#define ZPE_LOG_SOURCE "ValueGetter"
#include "value_getter/ResourceMonitorReply.h"

#include <climits>
#include <string>

#include <zantoclient/resource_monitor.h>
#include <zantoutil/json.h>
#include <zantoutil/log.h>

namespace zpe {

bool requestCurrentFigures(Json::Value& ret_reply) {
    const FiguresExchange exchange = exchangeCurrentFigures(ret_reply);
    if (!exchange.sent) {
        ZPE_LOG_ERR("Transmitor transmit fail.");
    }
    if (!exchange.replied) {
        ZPE_LOG_ERR("Transmitor get reply fail.");
    }
    return exchange.sent && exchange.replied;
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
