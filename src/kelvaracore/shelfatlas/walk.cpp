#include "walk.hpp"

#include <datetime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace shelfatlas {

namespace {

const PyDateTime_CAPI *datetime_api() {
    if (!PyDateTimeAPI) PyDateTimeAPI = (PyDateTime_CAPI *)kvr::checked(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    return PyDateTimeAPI;
}

// The interpreter's rounding of a float timestamp to microseconds (half to even).
double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

}  // namespace

nb::object mtime_datetime(double t, nb::handle tz, bool utc) {
    if (!utc) {
        return kvr::try_except(
            [&]() -> nb::object { return kvr::g("datetime").attr("fromtimestamp")(nb::float_(t), tz); },
            [](nb::python_error &) -> nb::object { return nb::none(); });
    }
    if (!std::isfinite(t)) return nb::none();
    double intpart;
    double frac = std::modf(t, &intpart) * 1e6;
    frac = round_half_even(frac);
    if (frac >= 1e6) {
        frac -= 1e6;
        intpart += 1.0;
    } else if (frac < 0) {
        frac += 1e6;
        intpart -= 1.0;
    }
    if (!(intpart >= (double)std::numeric_limits<time_t>::min() &&
          intpart < (double)std::numeric_limits<time_t>::max()))
        return nb::none();
    time_t sec = (time_t)intpart;
    struct tm tm {};
#ifdef _WIN32
    if (gmtime_s(&tm, &sec) != 0) return nb::none();
#else
    if (!gmtime_r(&sec, &tm)) return nb::none();
#endif
    long year = (long)tm.tm_year + 1900;
    if (year < 1 || year > 9999) return nb::none();
    const PyDateTime_CAPI *api = datetime_api();
    PyObject *dt = api->DateTime_FromDateAndTime((int)year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                                 std::min(59, tm.tm_sec), (int)frac, tz.ptr(), api->DateTimeType);
    if (!dt) {
        kvr::discard_exception();  // a time the datetime type cannot hold
        return nb::none();
    }
    return nb::steal(dt);
}

#ifndef _WIN32

namespace {

struct Entry {
    std::string name;     // as the folder lists it
    nb::object text;      // the name as text (file-system decoding)
    std::u32string lower; // sort key: the lower-cased name, code point by code point
    bool readable = false;
    int err = 0;          // errno of a failed stat
    bool is_dir = false;
    long long size = 0;
    time_t sec = 0;
    long nsec = 0;
};

void probe(int dfd, Entry &e) {
    if (faccessat(dfd, e.name.c_str(), R_OK, 0) != 0) return;
    e.readable = true;
    struct stat st;
    if (fstatat(dfd, e.name.c_str(), &st, 0) != 0) {
        e.err = errno;
        return;
    }
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = (long long)st.st_size;
#ifdef __APPLE__
    e.sec = st.st_mtimespec.tv_sec;
    e.nsec = st.st_mtimespec.tv_nsec;
#else
    e.sec = st.st_mtim.tv_sec;
    e.nsec = st.st_mtim.tv_nsec;
#endif
}

// Access test and stat of every entry, the GIL released. A large folder is
// shared among a few native threads (joined before returning): the work is
// system calls, which run side by side.
void probe_all(int dfd, std::vector<Entry> &entries) {
    const size_t n = entries.size();
    std::atomic<size_t> next{0};
    auto work = [&]() {
        constexpr size_t step = 64;
        for (;;) {
            size_t i = next.fetch_add(step);
            if (i >= n) return;
            for (size_t j = i, end = std::min(i + step, n); j < end; ++j) probe(dfd, entries[j]);
        }
    };
    kvr::Unlocked unlocked;
    kvr::share_among_threads(std::min<size_t>(8, n / 64), work);
}

std::u32string lower_key(nb::handle text) {
    std::u32string out;
    PyObject *s = text.ptr();
    if (PyUnicode_IS_ASCII(s)) {
        const char *p = (const char *)PyUnicode_DATA(s);
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out.resize((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            char c = p[i];
            out[(size_t)i] = (char32_t)((c >= 'A' && c <= 'Z') ? c + 32 : c);
        }
        return out;
    }
    nb::object low = text.attr("lower")();
    PyObject *l = low.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(l);
    int kind = PyUnicode_KIND(l);
    const void *data = PyUnicode_DATA(l);
    out.resize((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t)i] = (char32_t)PyUnicode_READ(kind, data, i);
    return out;
}

bool is_permission(int err) { return err == EACCES || err == EPERM; }

// Errors of a stat that a folder test takes as "not a folder".
bool is_not_there(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

class Folder {
public:
    explicit Folder(DIR *d) : d_(d) {}
    ~Folder() {
        if (d_) closedir(d_);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    DIR *get() const { return d_; }
    void close() {
        if (d_) closedir(d_);
        d_ = nullptr;
    }

private:
    DIR *d_;
};

nb::list walk(WalkSettings &s, const std::string &path, nb::handle path_text, nb::handle level) {
    nb::list out;
    int rc;
    {
        kvr::Unlocked unlocked;
        rc = access(path.c_str(), R_OK);
    }
    if (rc != 0) return out;

    std::vector<Entry> entries;
    DIR *d;
    int err = 0;
    {
        kvr::Unlocked unlocked;
        d = opendir(path.c_str());
        if (!d) err = errno;
    }
    if (!d) {
        if (is_permission(err)) return out;  // ends this folder's walk: nothing gathered yet
        kvr::raise_errno(err, path_text);
    }
    Folder folder(d);
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(folder.get());
        if (!de) {
            if (errno) {
                if (is_permission(errno)) return out;
                kvr::raise_errno(errno, path_text);
            }
            break;
        }
        const char *nm = de->d_name;
        if (nm[0] == '.') continue;  // hidden (and the "." and ".." entries)
        Entry e;
        e.name = nm;
        entries.push_back(std::move(e));
    }
    probe_all(dirfd(folder.get()), entries);
    folder.close();

    for (Entry &e : entries) {
        e.text = kvr::take(PyUnicode_DecodeFSDefaultAndSize(e.name.data(), (Py_ssize_t)e.name.size()));
        e.lower = lower_key(e.text);
    }
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].lower < entries[b].lower; });

    std::string path_sep = path;
    nb::object text_sep = nb::borrow(path_text);
    if (path_sep.empty() || path_sep.back() != '/') {
        path_sep += '/';
        text_sep = kvr::take(PyUnicode_Concat(path_text.ptr(), KVR_S("/").ptr()));
    }
    nb::object child_level;
    int expand = -1;  // whether folders at this level are expanded, found at the first folder

    for (size_t i : order) {
        Entry &e = entries[i];
        if (!e.readable) continue;
        nb::object key = kvr::take(PyUnicode_Concat(text_sep.ptr(), e.text.ptr()));
        if (e.err) {
            if (is_permission(e.err)) break;  // ends this walk with the records gathered so far
            if (!is_not_there(e.err)) kvr::raise_errno(e.err, key);
            // Gone or unreachable since it was listed: a file whose size and time cannot be read.
            out.append(s.maker.file(key, e.text, path_text, level, nb::int_(0), nb::none()));
            continue;
        }
        if (e.is_dir) {
            nb::object rec = s.maker.folder(key, e.text, path_text, level);
            if (expand < 0) {
                expand = kvr::checked(PyObject_RichCompareBool(level.ptr(), s.max_level.ptr(), Py_LT));
                if (expand) child_level = add(level, nb::int_(1));
            }
            if (expand) {
                nb::list children = walk(s, path_sep + e.name, key, child_level);
                s.maker.set_children(rec, children, s.loaded);
            }
            out.append(rec);
        } else {
            double t = (double)e.sec + (double)e.nsec * 1e-9;
            nb::object size = kvr::take(PyLong_FromLongLong(e.size));
            out.append(s.maker.file(key, e.text, path_text, level, size, mtime_datetime(t, s.time_zone, s.utc)));
        }
    }
    return out;
}

}  // namespace

nb::list walk_posix(WalkSettings &s, nb::handle path_text, nb::handle level) {
    static kvr::Lazy fsencode("os", "fsencode");
    nb::object b = fsencode(path_text);
    std::string path(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
    if (path.find('\0') != std::string::npos) kvr::raise(PyExc_ValueError, "embedded null byte");
    // The collector is left as it is: its switch is the whole process's,
    // and other threads (which run while the walk waits on the file system)
    // or a child forked meanwhile would see, or keep, a walk's setting.
    return walk(s, path, path_text, level);
}

#endif

}  // namespace shelfatlas
