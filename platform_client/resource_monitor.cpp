/*
 * Performs one request-and-reply exchange over a connection object made per call, reporting each
 * step separately.
 */
#include <zantoclient/resource_monitor.h>

#include <zantoplatform/transmitor.h>

namespace zpe {

FiguresExchange exchangeCurrentFigures(Json::Value& ret_reply) {
    // Built once, on the first call; later calls, from any thread, share it read-only.
    static const Json::Value request = [] {
        Json::Value r(Json::objectValue);
        r["request"] = "curr";
        return r;
    }();
    Transmitor transmitor("localhost");
    FiguresExchange exchange;
    // A result of 0 counts as sent; only negatives fail.
    exchange.sent = transmitor.Transmit(request) >= 0;
    exchange.replied = transmitor.GetDataJson(ret_reply) >= 0;
    return exchange;
}

}  // namespace zpe
