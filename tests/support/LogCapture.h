#ifndef ZPE_TESTS_LOG_CAPTURE_H
#define ZPE_TESTS_LOG_CAPTURE_H

// Captures what the library logs. These machines have no /dev/log, so the log is opened
// with LOG_PERROR and standard error is redirected into a memory file while the capture
// lives. lines() gives each message as the library formed it ("source:line text").

#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "support/FdCapture.h"

namespace zpe::test {

class LogCapture {
  public:
    LogCapture() { openlog(kIdent, LOG_PERROR, LOG_USER); }

    // Every message logged since the capture began, without the ident prefix.
    std::vector<std::string> lines() const {
        const std::string all = _stderr.text();
        std::vector<std::string> out;
        const std::string prefix = std::string(kIdent) + ": ";
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            std::string line = all.substr(start, end - start);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line.substr(prefix.size()));
            }
            start = end + 1;
        }
        return out;
    }

    // The messages with the line number replaced by "N": "conf_add:N text".
    std::vector<std::string> linesWithoutNumbers() const {
        static const std::regex kLine("^([A-Za-z_]+):[0-9]+ ");
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            out.push_back(
                std::regex_replace(line, kLine, "$1:N ", std::regex_constants::format_first_only));
        }
        return out;
    }

  private:
    static constexpr const char* kIdent = "zpe-test";
    FdCapture _stderr{STDERR_FILENO};
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_LOG_CAPTURE_H
