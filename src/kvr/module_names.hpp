// Names many modules read from their own namespace or their package, each
// written once: os.path (the module's `os`, or the os package itself), the
// home folder as "~" and back, the current and the default region, a footer
// key of the worker replies, a successful OPResult, OSHelper's answer to
// "Windows?", a record's CSV row and listing; and the values that count as
// given.
#pragma once

#include "context.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace kvr {

// The module's `os`, read at each call, so a test that replaces it reaches
// every use; the os package itself in a module that binds no `os`.
inline nb::object module_os() {
    detail::ModuleState &s = detail::module_state();
    if (s.dict) {
        nb::handle key = KVR_S("os");
        if (PyObject *v = PyDict_GetItemWithError(s.dict, key.ptr())) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        if (const detail::LazyName *l = detail::lazy_entry(s, key.ptr())) return detail::bind_lazy(s, *l);
    }
    static Lazy os("os", nullptr);
    return nb::borrow(os.get());
}

// os.path of the module's os (module_os()), read at each call.
inline nb::object os_path() { return module_os().attr(KVR_S("path")); }

// os.path.exists(path) of the module's os, read at each call.
inline bool path_exists(nb::handle path) { return truthy(os_path().attr(KVR_S("exists"))(path)); }

// The home folder as the module's os reads it: os.path.expanduser("~").
inline nb::object home_folder() { return os_path().attr(KVR_S("expanduser"))("~"); }

// Whether `rest`, what follows a folder's text in a path, starts a name below
// that folder or ends the path: it is empty or begins with a separator ("/",
// or the os package's own sep and altsep, "\\" on Windows).
inline bool at_separator(nb::handle rest) {
    if (!truthy(rest) || starts_with(rest, "/")) return true;
    static Lazy os("os", nullptr);
    for (const char *name : {"sep", "altsep"}) {
        nb::object sep = os.attr(name);
        if (!sep.is_none() && starts_with(rest, sep)) return true;
    }
    return false;
}

// `path` with a leading "~" read as `home`: "~" alone and "~/..." only. A
// later "~" is part of a file name ("~/d/notes~1.csv"), and "~name/x" or
// "~x.csv" are left as they are: "~name" names another user's home to a
// shell, and reading it as the home folder followed by "name" would give a
// sibling folder of it. Any other path, and anything but text, is given back
// as it is.
inline nb::object expand_leading_tilde(nb::handle path, nb::handle home) {
    if (!PyUnicode_Check(path.ptr()) || !starts_with(path, "~")) return nb::borrow(path);
    nb::object rest = slice(path, 1, PY_SSIZE_T_MAX);
    if (!at_separator(rest)) return nb::borrow(path);
    return add(home, rest);
}

// The same with the home folder of the module's os (home_folder()).
inline nb::object expand_leading_tilde(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) || !starts_with(path, "~")) return nb::borrow(path);
    return expand_leading_tilde(path, home_folder());
}

// `path` with `home` shown as "~": the home folder itself ("~") or a path
// below it ("~/x"), matched at a separator. With the home /home/u, /home/u2/x
// and /mnt/home/u/x stay as they are: neither is below /home/u, and "~2/x"
// would name another user's home to a shell. A home of "/" (or none) leaves
// every path as it is.
inline nb::object shorten_home(nb::handle path, nb::handle home) {
    if (!PyUnicode_Check(path.ptr())) return nb::borrow(path);
    nb::object base = home.attr("rstrip")("/\\");  // without a trailing separator
    if (!truthy(base) || !starts_with(path, base)) return nb::borrow(path);
    nb::object rest = slice(path, length(base), PY_SSIZE_T_MAX);
    if (!at_separator(rest)) return nb::borrow(path);
    return add(nb::str("~"), rest);
}

// The same with the home folder of the module's os (home_folder()).
inline nb::object shorten_home(nb::handle path) { return shorten_home(path, home_folder()); }

// The region the user works in: the module's `regions` facade's
// current_region(), None when there is none.
inline nb::object current_region_or_none() { return g(KVR_S("regions")).attr(KVR_S("current_region"))(); }

// The same, for a call that needs a region: when there is none, raises
// ConnectionError "Could not connect to current region".
inline nb::object connected_region() {
    nb::object region = current_region_or_none();
    if (region.is_none()) raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// The default region: the module's `regions` facade's get_default_region().
inline nb::object default_region() { return g(KVR_S("regions")).attr(KVR_S("get_default_region"))(); }

// The package's current region, kelvaracore.current_region(): the region
// module the build exports picks it, and ConnectionError says when there is
// none. Looked up at each call, so a replaced package function takes effect.
inline nb::object package_current_region() { return import("kelvaracore").attr("current_region")(); }

// A key of the worker replies' footer: the module's APIFooter.<name>, read at
// each call.
inline nb::object footer_key(const char *name) { return g(KVR_S("APIFooter")).attr(name); }

// The module's OPResult(success=True): a call that went well.
inline nb::object op_success() { return g(KVR_S("OPResult"))(nb::arg("success") = true); }

// The module's OPResult(error=True, msg=msg), with details=details when given:
// a call that failed.
template <typename M> inline nb::object op_error(const M &msg, nb::handle details = nb::handle()) {
    if (!details.is_valid()) return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg);
    return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("details") = details);
}

// The same for a failure the caller is handling: OPResult(error=True,
// msg=msg, exc_info=True) keeps the handled error's traceback.
template <typename M> inline nb::object op_error_handled(const M &msg) {
    return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true);
}

// `text` on one line: each line feed and carriage return becomes a space.
inline nb::object one_line(nb::handle text) { return text.attr("replace")("\n", " ").attr("replace")("\r", " "); }

// A record's CSV row under its CSV header ("name,size,..."): str() of each
// attribute the header names, in its order, joined with "," and on one line.
inline nb::object csv_row(nb::handle record, std::string_view header) {
    nb::list values;
    for (size_t start = 0, end; start <= header.size(); start = end + 1) {
        end = std::min(header.find(',', start), header.size());
        std::string name(header.substr(start, end - start));
        values.append(to_str(record.attr(name.c_str())));
    }
    return one_line(nb::str(",").attr("join")(values));
}

// A record's CSV header and row (texts split at ","), shown as "name: value"
// lines; when they do not pair up (a comma in a value), `warning` goes to the
// record's logger and the row text is given back as it is.
inline nb::object csv_listing(nb::handle record, nb::handle header_text, nb::handle row_text, nb::handle warning) {
    nb::object header = header_text.attr("split")(","), row = row_text.attr("split")(",");
    if (length(header) != length(row)) {
        log(logger_of(record), "warning", warning);
        return nb::borrow(row_text);
    }
    nb::list lines;
    for (Py_ssize_t i = 0; i < length(header); ++i) lines.append(fcat({own(header[i]), nb::str(": "), own(row[i])}));
    return nb::str("\n").attr("join")(lines);
}

// Whether a value counts as given: neither None nor the empty text.
inline bool is_given(nb::handle value) { return !value.is_none() && !eq(value, nb::str("")); }

// Whether the module's OSHelper says the system is Windows.
inline bool is_windows() { return truthy(g(KVR_S("OSHelper")).attr(KVR_S("is_windows"))()); }

}  // namespace kvr
