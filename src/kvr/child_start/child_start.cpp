// kvr-child-start FD PARENT: runs a program in this process, bound to the
// thread that started it: the system kills it (SIGKILL) when that thread
// ends, the process that started it killed included (PR_SET_PDEATHSIG, which
// only the child itself can set, between its fork and its exec; the package
// starts children through subprocess, which has no other safe place for it).
//
// PARENT is the starting process's id (1 when it is the first process of
// its PID namespace): when it is no longer this process's parent once the
// binding is made, it ended before, and this process ends as if killed with
// it (SIGKILL), running nothing.
//
// FD is this process's end of the starting thread's handshake (a connected
// socket). The starting thread writes the program and its argument list
// there: an 8-byte length (the host's order), then the program, ARGV0 and
// each argument, each ended by a NUL. They come this way, not on this
// process's own command line, so that the starter's exec costs no more of
// the kernel's argument space than the program's does: an argument list
// the program could take, the starter takes too. The environment is this
// process's own, handed on as it is.
//
// The thread then reads until the end closes: it closes at the program's
// exec (the end is close-on-exec), so the thread learns that the binding was
// made before the program runs, and it cannot end before then. What this
// process sends back: 'R' once the binding is made, just before the exec,
// and after it, when the program cannot run, the C error number of its exec
// (4 bytes); or, when the starter itself fails before that, 'S', an error
// number (4 bytes) and what failed, as text. A thread that reads the end
// closed without an 'R' knows the starter failed, whatever its exit status.
//
// PROGRAM is run as given when it holds a "/", else looked up on the PATH of
// this process's environment (the one the child was given; "/bin:/usr/bin"
// without one), as the interpreter's subprocess does: each folder tried in
// turn, the first error other than "not found" reported. A file that is no
// program gives ENOEXEC; it is never handed to a shell.
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool number(const char *text, long min, long &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return !errno && end && end != text && !*end && out >= min;
}

bool send_all(int fd, const void *data, size_t size) {
    const char *at = static_cast<const char *>(data);
    while (size) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads at least `least` bytes and at most `room`; how many (0 with errno
// set, EPROTO at an early end, when fewer came).
size_t read_some(int fd, char *into, size_t least, size_t room) {
    size_t got = 0;
    while (got < least) {
        ssize_t n = read(fd, into + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EPROTO;
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
    }
    return got;
}

// The starter's own failure, told to the starting thread.
[[noreturn]] void fail(int fd, int err, const char *what) {
    char reply[1 + sizeof err + 256];
    reply[0] = 'S';
    std::memcpy(reply + 1, &err, sizeof err);
    size_t n = std::strlen(what);
    if (n > 256) n = 256;
    std::memcpy(reply + 1 + sizeof err, what, n);
    send_all(fd, reply, 1 + sizeof err + n);
    _exit(125);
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
            // An empty entry is the current folder; a folder ending in "/"
            // gets no second one (the path subprocess would exec, to the byte).
            size_t at = 0;
            if (n) {
                std::memcpy(candidate, dir, n);
                at = n;
                if (dir[n - 1] != '/') candidate[at++] = '/';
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
    long fd = -1, parent = 0;
    if (argc != 3 || !number(argv[1], 0, fd) || fcntl(static_cast<int>(fd), F_GETFD) == -1) {
        // No handshake to tell: the starting thread sees its end closed
        // without an 'R'.
        std::fputs("usage: kvr-child-start FD PARENT (FD: an open descriptor)\n", stderr);
        return 125;
    }
    int handshake = static_cast<int>(fd);
    if (!number(argv[2], 1, parent)) fail(handshake, EINVAL, "not a process id");

    // The program and its argument list. A usual list is in the socket
    // before this process runs, and comes with its length in one read, into
    // a buffer that is part of the program (no heap to set up for it); a
    // longer one gets its room from the heap, what came first copied there.
    // Nothing follows the list, so a read never takes more than it.
    static char usual[1 << 14];
    uint64_t size = 0;
    size_t got = read_some(handshake, usual, sizeof size, sizeof usual);
    if (!got) fail(handshake, errno, "the argument list did not come");
    std::memcpy(&size, usual, sizeof size);
    got -= sizeof size;
    char *data = size < sizeof usual - sizeof size ? usual + sizeof size
                 : size < SIZE_MAX ? static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1))
                                   : nullptr;
    if (!data) fail(handshake, ENOMEM, "no room for the argument list");
    if (got > size) fail(handshake, EPROTO, "the argument list is malformed");
    if (data != usual + sizeof size) std::memcpy(data, usual + sizeof size, got);
    if (got < size && !read_some(handshake, data + got, static_cast<size_t>(size) - got, static_cast<size_t>(size) - got))
        fail(handshake, errno, "the argument list was cut short");
    size_t strings = 0;
    for (uint64_t i = 0; i < size; ++i) strings += data[i] == '\0';
    if (strings < 2 || data[size - 1] != '\0') fail(handshake, EPROTO, "the argument list is malformed");
    static char *usual_args[1 << 10];
    char **args = strings <= sizeof usual_args / sizeof *usual_args
                      ? usual_args
                      : static_cast<char **>(std::malloc(strings * sizeof(char *)));  // ARGV0... and the ending null
    if (!args) fail(handshake, ENOMEM, "no room for the argument list");
    const char *program = data;
    char *at = data + std::strlen(data) + 1;
    for (size_t i = 0; i + 1 < strings; ++i) {
        args[i] = at;
        at += std::strlen(at) + 1;
    }
    args[strings - 1] = nullptr;

    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(handshake, errno, "the parent-death signal could not be set");
    if (getppid() != static_cast<pid_t>(parent)) {
        // The parent ended before the binding: ended as it would have been.
        kill(getpid(), SIGKILL);
        _exit(137);
    }
    if (fcntl(handshake, F_SETFD, FD_CLOEXEC) != 0) fail(handshake, errno, "the handshake could not be set close-on-exec");
    if (!send_all(handshake, "R", 1)) _exit(125);  // nobody reads: the starting thread is gone
    int err = exec_program(program, args);
    send_all(handshake, &err, sizeof err);
    _exit(err == ENOENT ? 127 : 126);
}
