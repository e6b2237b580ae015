/* A stand-in for the web API's CGI program, for the process sampler's name tests: it only
 * has to be an executable named zantoscgi that runs with the command line it was given.
 * ZANTOSCGI_COMM, when set, renames it through /proc/self/comm (only a process itself may).
 * It says it is running by writing one byte to standard output, then waits to be killed. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    const char* comm = getenv("ZANTOSCGI_COMM");
    if (comm != NULL) {
        int fd = open("/proc/self/comm", O_WRONLY);
        if (fd < 0 || write(fd, comm, strlen(comm)) != (ssize_t)strlen(comm)) {
            return 126;
        }
        close(fd);
    }
    (void)!write(1, "r", 1);
    for (;;) {
        pause();
    }
}
