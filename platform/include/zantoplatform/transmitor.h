#ifndef ZPE_PLATFORM_TRANSMITOR_H
#define ZPE_PLATFORM_TRANSMITOR_H

// The client of the local request channel: one JSON request to a local service and one
// JSON reply back. The host "localhost" selects the resource-monitoring service.

#include <json/json.h>

#include <string>

class Transmitor {
  public:
    explicit Transmitor(const std::string& host);
    ~Transmitor();
    Transmitor(const Transmitor&) = delete;
    Transmitor& operator=(const Transmitor&) = delete;

    // Connects to the service of the host and sends `request`. 0 on success, negative on
    // failure (unknown host, no service, a service not run by root or by this user, time-out).
    int Transmit(const Json::Value& request);
    // Reads the reply to the request sent by Transmit into `ret_reply`. 0 on success,
    // negative on failure (nothing sent, time-out, oversized or malformed reply), in which
    // case `ret_reply` is left as it was.
    int GetDataJson(Json::Value& ret_reply);

  private:
    std::string _host;
    int _fd;
};

#endif  // ZPE_PLATFORM_TRANSMITOR_H
