/*
 * Supplies the list of additional monitor outputs, which is empty.
 */
#include "monitor_outputs.h"

namespace zpe_cli {

const std::vector<MonitorOutput>& monitorOutputs() {
    static const std::vector<MonitorOutput> kOutputs = {};
    return kOutputs;
}

}  // namespace zpe_cli
