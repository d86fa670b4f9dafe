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

// os.path of the module's `os` name, read at each call: a test that replaces
// the module's os reaches every use.
inline nb::object os_path() { return g(KVR_S("os")).attr(KVR_S("path")); }

// os.path.exists(path) through the module's `os`, read at each call.
inline bool os_path_exists(nb::handle path) { return truthy(os_path().attr(KVR_S("exists"))(path)); }

// `path` with the home folder (the module's os.path.expanduser("~")) in place
// of a leading "~" only: a later "~" is part of a file name ("~/d/notes~1.csv"),
// and what follows the "~" is never read as a user name. Any other path is
// given back as it is.
inline nb::object expand_leading_tilde(nb::handle path) {
    if (!starts_with(path, "~")) return nb::borrow(path);
    nb::object home = os_path().attr(KVR_S("expanduser"))("~");
    return add(home, slice(path, 1, PY_SSIZE_T_MAX));
}

// `path` with the home folder (the module's os.path.expanduser("~")) shown as
// "~": the home folder itself ("~") or a path below it ("~/x"), matched at a
// separator. With the home /home/u, /home/u2/x stays as it is: it is not
// below /home/u, and "~2/x" would name another user's home to a shell. A home
// of "/" leaves every path as it is.
inline nb::object shorten_home(nb::handle path) {
    nb::object home = os_path().attr(KVR_S("expanduser"))("~");
    nb::object base = home.attr("rstrip")("/");  // without a trailing separator
    if (!truthy(base) || !starts_with(path, base)) return nb::borrow(path);
    nb::object rest = slice(path, length(base), PY_SSIZE_T_MAX);
    if (truthy(rest) && !starts_with(rest, "/")) return nb::borrow(path);
    return add(nb::str("~"), rest);
}

// os.path of the os package itself, whatever the module binds as `os`, read
// at each call (kvr::path_exists is its exists()).
inline nb::object imported_os_path() {
    static Lazy os("os", nullptr);
    return os.attr("path");
}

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
