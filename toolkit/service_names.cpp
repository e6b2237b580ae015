/*
 * Asks the library for a service's display name and gives back the name it was passed unless the
 * call returns 1.
 */
#include "service_names.h"

#include <zantoperfevent/service_display_name.h>

namespace zpe::tools {

std::string serviceDisplayName(const std::string& service, const std::string& language) {
    char name[512] = {};
    if (ZANTOPerfEventGetServiceDisplayName(service.c_str(), name, sizeof(name),
                                            language.c_str()) != 1) {
        return service;
    }
    // Ends the text inside the buffer, whatever length was written.
    name[sizeof(name) - 1] = '\0';
    return name;
}

}  // namespace zpe::tools
