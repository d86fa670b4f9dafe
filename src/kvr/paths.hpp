// Paths as the modules read them: the module's `os` and its os.path (read at
// each call, so a test that replaces the module's os reaches every use), the
// home folder, "~" expanded and shown at a separator, and OSHelper's answer
// to "Windows?".
#pragma once

#include "context.hpp"

namespace kvr {

// The module's `os`, read at each call, so a test that replaces it reaches
// every use; the os package itself in a module that binds no `os`.
namespace detail {
nb::object os_of(ModuleState &s);
}  // namespace detail
#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
inline nb::object module_os() { return detail::os_of(detail::module_state()); }

// os.path of the module's os (module_os()), read at each call.
inline nb::object os_path() { return module_os().attr(KVR_S("path")); }

// os.path.exists(path) of the module's os, read at each call.
inline bool path_exists(nb::handle path) { return truthy(os_path().attr(KVR_S("exists"))(path)); }

// The home folder as the module's os reads it: os.path.expanduser("~").
inline nb::object home_folder() { return os_path().attr(KVR_S("expanduser"))("~"); }
#endif

// Whether `rest`, what follows a folder's text in a path, starts a name below
// that folder or ends the path: it is empty or begins with a separator ("/",
// or the os package's own sep and altsep, "\\" on Windows).
bool at_separator(nb::handle rest);

// `path` with a leading "~" read as `home`: "~" alone and "~/..." only. A
// later "~" is part of a file name ("~/d/notes~1.csv"), and "~name/x" or
// "~x.csv" are left as they are: "~name" names another user's home to a
// shell, and reading it as the home folder followed by "name" would give a
// sibling folder of it. Any other path, and anything but text, is given back
// as it is.
nb::object expand_leading_tilde(nb::handle path, nb::handle home);

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// The same with the home folder of the module's os (home_folder()).
inline nb::object expand_leading_tilde(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) || !starts_with(path, "~")) return nb::borrow(path);
    return expand_leading_tilde(path, home_folder());
}
#endif

// `path` with `home` shown as "~": the home folder itself ("~") or a path
// below it ("~/x"), matched at a separator. With the home /home/u, /home/u2/x
// and /mnt/home/u/x stay as they are: neither is below /home/u, and "~2/x"
// would name another user's home to a shell. A home of "/" (or none) leaves
// every path as it is.
nb::object shorten_home(nb::handle path, nb::handle home);

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// The same with the home folder of the module's os (home_folder()).
inline nb::object shorten_home(nb::handle path) { return shorten_home(path, home_folder()); }

// Whether the module's OSHelper says the system is Windows.
inline bool is_windows() { return truthy(g(KVR_S("OSHelper")).attr(KVR_S("is_windows"))()); }
#endif

}  // namespace kvr
