#ifndef ZPE_CLIENT_RESOURCE_MONITOR_H
#define ZPE_CLIENT_RESOURCE_MONITOR_H

// The one exchange that callers hold with the local resource-monitoring service: the
// request for its current figures, and its reply.

#include <json/json.h>

namespace zpe {

// How each step of an exchange went.
struct FiguresExchange {
    bool sent = false;     // the request reached the service
    bool replied = false;  // a whole JSON reply came back
};

// Sends {"request":"curr"} over the local request channel and reads the reply into
// `ret_reply`, which is left as it was when no reply came. The reply is read even when the
// sending failed. Logs nothing: the caller says what a failed step means to it.
FiguresExchange exchangeCurrentFigures(Json::Value& ret_reply);

}  // namespace zpe

#endif  // ZPE_CLIENT_RESOURCE_MONITOR_H
