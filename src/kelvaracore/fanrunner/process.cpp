// Child processes of the adaptors (the job script and the cluster processes),
// their process groups, the adaptor lock and the texts of command lines.
#include "common.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/types.h>

namespace fanrunner {

nb::object quote(nb::handle value) {
    static kvr::Lazy shlex_quote("shlex", "quote");
    return shlex_quote(to_str(value));
}

nb::object quote_path(nb::handle path) {
    nb::str t = to_str(path);
    for (const char *special : {"$", "`", "\\", "\"", "!"})
        if (contains(t, nb::str(special))) return quote(t);
    return fcat({nb::str("\""), t, nb::str("\"")});
}

nb::handle adaptor_lock() {
    static kvr::Lazy lock(+[]() { return kvr::new_rlock(); });
    return lock.get();
}

nb::object start_shell(nb::handle command, nb::handle env, nb::handle cwd, bool capture) {
    nb::object subprocess = g(KVR_S("subprocess"));
    nb::object pipe = capture ? subprocess.attr("PIPE") : nb::none();
    nb::dict kw;
    kw["stdout"] = pipe;
    kw["stderr"] = pipe;
    kw["env"] = env;
    kw["cwd"] = cwd;
    kw["text"] = true;
    kw["errors"] = "replace";
    kw["bufsize"] = 1;
    kw["start_new_session"] = true;
    // The system shell reads the command, as subprocess's shell=True has it;
    // bound to the thread that starts it, which waits for it.
    return kvr::start_child(subprocess.attr("Popen"), nb::make_tuple(nb::str("/bin/sh"), nb::str("-c"), command), kw);
}

nb::object reader_thread(nb::handle self, nb::handle stream, nb::handle log_function) {
    return g(KVR_S("Thread"))(nb::arg("target") = self.attr("_stream_task_output"),
                              nb::arg("args") = nb::make_tuple(stream, log_function), nb::arg("daemon") = false);
}

namespace {

// The state and process group of a process from /proc/<pid>/stat; false when
// it cannot be read (the process is gone).
bool read_stat(const std::string &pid, char &state, long &pgid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    size_t close = line.rfind(')');  // the command name may hold blanks and ')'
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    long ppid = 0;
    if (!(rest >> state >> ppid >> pgid)) return false;
    return true;
}

}  // namespace

bool group_alive(long pgid) {
    bool alive = false;
    {
        kvr::Unlocked unlocked;
        DIR *proc = opendir("/proc");
        if (!proc) {
            // No process table to read: any member the kernel still knows counts.
            return ::killpg((pid_t)pgid, 0) == 0;
        }
        while (dirent *entry = readdir(proc)) {
            const char *name = entry->d_name;
            if (*name < '0' || *name > '9') continue;
            char state = 0;
            long group = 0;
            if (read_stat(name, state, group) && group == pgid && state != 'Z' && state != 'X') {
                alive = true;
                break;
            }
        }
        closedir(proc);
    }
    return alive;
}

void signal_group(long pgid, int sig) {
    if (::killpg((pid_t)pgid, sig) == 0 || errno == ESRCH) return;
    PyErr_SetFromErrno(PyExc_OSError);
    kvr::throw_pending();
}

}  // namespace fanrunner
