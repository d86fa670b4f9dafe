// kvr-child-start FD PARENT PROGRAM ARGV0 [ARG...]: runs PROGRAM (with ARGV0
// and the arguments as its argument list) in this process, bound to the
// thread that started it: the system kills it (SIGKILL) when that thread
// ends, the process that started it killed included (PR_SET_PDEATHSIG, which
// only the child itself can set, between its fork and its exec; the package
// starts children through subprocess, which has no other safe place for it).
//
// PARENT is the starting process's id: when it is no longer this process's
// parent once the binding is made, it ended before, and this process ends
// as if killed with it (SIGKILL), running nothing.
//
// FD is the write end of the starting thread's handshake pipe, which that
// thread reads until it closes: it closes at the program's exec (the end is
// close-on-exec), so the thread learns that the binding was made before the
// program runs, and it cannot end before then. When the program cannot run,
// the C error number of its exec (4 bytes) is written there first.
//
// PROGRAM is run as given when it holds a "/", else looked up on the PATH of
// this process's environment (the one the child was given; "/bin:/usr/bin"
// without one), as the interpreter's subprocess does: each folder tried in
// turn, the first error other than "not found" reported. A file that is no
// program gives ENOEXEC; it is never handed to a shell.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <unistd.h>

namespace {

bool number(const char *text, long min, long &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return !errno && end && end != text && !*end && out >= min;
}

// The exec of `program` as subprocess makes it; returns the error number.
// Plain C: the program loads no C++ runtime, which would cost each start.
int exec_program(const char *program, char *const argv[]) {
    if (std::strchr(program, '/')) {
        execv(program, argv);
        return errno;
    }
    const char *path = std::getenv("PATH");
    if (!path) path = "/bin:/usr/bin";
    size_t length = std::strlen(program);
    int first = 0, last = ENOENT;
    char candidate[PATH_MAX];
    for (const char *dir = path;; ++dir) {
        const char *end = std::strchr(dir, ':');
        size_t n = end ? static_cast<size_t>(end - dir) : std::strlen(dir);
        if (n + 1 + length + 1 > sizeof candidate) {
            last = ENAMETOOLONG;
        } else {
            // An empty entry is the current folder.
            size_t at = 0;
            if (n) {
                std::memcpy(candidate, dir, n);
                candidate[n] = '/';
                at = n + 1;
            }
            std::memcpy(candidate + at, program, length + 1);
            execv(candidate, argv);
            last = errno;
        }
        if (last != ENOENT && last != ENOTDIR && first == 0) first = last;
        if (!end) break;
        dir = end;
    }
    return first ? first : last;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fputs("usage: kvr-child-start FD PARENT PROGRAM ARGV0 [ARG...]\n", stderr);
        return 2;
    }
    long fd = -1, parent = 0;
    if (!number(argv[1], 0, fd) || fcntl(static_cast<int>(fd), F_GETFD) == -1) {
        std::fprintf(stderr, "kvr-child-start: not an open descriptor: %s\n", argv[1]);
        return 2;
    }
    if (!number(argv[2], 2, parent)) {
        std::fprintf(stderr, "kvr-child-start: not a process id: %s\n", argv[2]);
        return 2;
    }
    int handshake = static_cast<int>(fd);
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        err = errno;
    } else if (getppid() != static_cast<pid_t>(parent)) {
        // The parent ended before the binding: ended as it would have been.
        kill(getpid(), SIGKILL);
        _exit(137);
    } else if (fcntl(handshake, F_SETFD, FD_CLOEXEC) != 0) {
        err = errno;
    } else {
        err = exec_program(argv[3], argv + 4);
    }
    for (ssize_t sent = 0; sent < static_cast<ssize_t>(sizeof err);) {
        ssize_t n = write(handshake, reinterpret_cast<const char *>(&err) + sent, sizeof err - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += n;
    }
    _exit(err == ENOENT ? 127 : 126);
}
