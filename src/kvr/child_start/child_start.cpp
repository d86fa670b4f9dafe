// kvr-child-start PARENT PATH ARGV0 [ARG...]: runs the program at PATH (with
// ARGV0 and the arguments as its argument list) in this process, bound to
// the thread that started it: the system kills it (SIGKILL) when that thread
// ends, the process that started it killed included (PR_SET_PDEATHSIG, which
// only the child itself can set, between its fork and its exec; the package
// starts children through subprocess, which has no other safe place for it).
// PARENT is the starting process's id: when it is no longer this process's
// parent, it ended before the binding was made, and nothing is run.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fputs("usage: kvr-child-start PARENT PATH ARGV0 [ARG...]\n", stderr);
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    long parent = std::strtol(argv[1], &end, 10);
    if (errno || !end || *end || parent <= 1) {
        std::fprintf(stderr, "kvr-child-start: not a process id: %s\n", argv[1]);
        return 2;
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        std::fprintf(stderr, "kvr-child-start: prctl: %s\n", std::strerror(errno));
        return 126;
    }
    if (getppid() != static_cast<pid_t>(parent)) return 137;  // as if killed with it
    execv(argv[2], argv + 3);
    std::fprintf(stderr, "kvr-child-start: %s: %s\n", argv[2], std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
