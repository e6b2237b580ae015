#ifndef ZPE_TESTS_LOG_CAPTURE_H
#define ZPE_TESTS_LOG_CAPTURE_H

// Captures what the library logs. These machines have no /dev/log, so the log is opened
// with LOG_PERROR and standard error is redirected into a memory file while the capture
// lives. lines() gives each message as the library formed it ("source:line text").

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace zpe_test {

class LogCapture {
  public:
    LogCapture() {
        fflush(stderr);
        openlog(kIdent, LOG_PERROR, LOG_USER);
        _memfd = memfd_create("zpe-log-capture", MFD_CLOEXEC);
        _savedStderr = dup(STDERR_FILENO);
        dup2(_memfd, STDERR_FILENO);
    }
    ~LogCapture() {
        fflush(stderr);
        dup2(_savedStderr, STDERR_FILENO);
        close(_savedStderr);
        close(_memfd);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message logged since the capture began, without the ident prefix.
    std::vector<std::string> lines() const {
        fflush(stderr);
        std::string all;
        char buf[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(_memfd, buf, sizeof(buf), offset)) > 0) {
            all.append(buf, static_cast<size_t>(n));
            offset += n;
        }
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
    int _memfd = -1;
    int _savedStderr = -1;
};

}  // namespace zpe_test

#endif  // ZPE_TESTS_LOG_CAPTURE_H
