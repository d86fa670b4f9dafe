// The folder mirror of a deployment: the destination becomes a copy of the
// source, hidden names (a leading ".") aside. Links met in the destination
// (which is a clone of someone else's repository) are never followed: they
// are unlinked, never deleted through or written through.
#include "common.hpp"

namespace chainlauncher {

namespace {

nb::list visible(nb::handle names) {
    nb::list out;
    for (nb::handle n : names)
        if (!truthy(n.attr("startswith")("."))) out.append(n);
    return out;
}

// Take away the link at `path`, if there is one.
void unlink_link(nb::handle os, nb::handle path) {
    if (truthy(kvr::os_path().attr("islink")(path))) os.attr("unlink")(path);
}

}  // namespace

void sync_source_to_destination(nb::handle source_dir, nb::handle destination_dir) {
    nb::object os = kvr::g("os"), shutil = kvr::g("shutil");
    nb::object ospath = kvr::os_path();
    nb::object join = ospath.attr("join"), relpath = ospath.attr("relpath"), exists = ospath.attr("exists");
    unlink_link(os, destination_dir);

    // Removal pass, bottom-up: what the source lacks (by relative path) goes.
    for (nb::handle entry : os.attr("walk")(destination_dir, nb::arg("topdown") = false)) {
        nb::object root = kvr::own(entry[0]);
        nb::list dirs = visible(kvr::own(entry[1])), files = visible(kvr::own(entry[2]));
        for (nb::handle f : files) {
            nb::object path = join(root, f);
            if (!truthy(exists(join(source_dir, relpath(path, destination_dir))))) os.attr("remove")(path);
        }
        for (nb::handle d : dirs) {
            nb::object path = join(root, d);
            if (truthy(exists(join(source_dir, relpath(path, destination_dir))))) continue;
            if (truthy(ospath.attr("islink")(path))) os.attr("unlink")(path);
            else shutil.attr("rmtree")(path);
        }
    }

    // Copy pass, top-down, not entering hidden folders.
    for (nb::handle entry : os.attr("walk")(source_dir)) {
        nb::object root = kvr::own(entry[0]);
        nb::object walk_dirs = kvr::own(entry[1]);
        nb::list dirs = visible(walk_dirs);
        kvr::checked(PyObject_SetItem(walk_dirs.ptr(), kvr::take(PySlice_New(nullptr, nullptr, nullptr)).ptr(),
                                      dirs.ptr()));
        for (nb::handle f : visible(kvr::own(entry[2]))) {
            nb::object src = join(root, f);
            nb::object dst = join(destination_dir, relpath(src, source_dir));
            os.attr("makedirs")(ospath.attr("dirname")(dst), nb::arg("exist_ok") = true);
            unlink_link(os, dst);
            shutil.attr("copy2")(src, dst);
        }
        for (nb::handle d : dirs) {
            nb::object dst = join(destination_dir, relpath(join(root, d), source_dir));
            unlink_link(os, dst);
            os.attr("makedirs")(dst, nb::arg("exist_ok") = true);
        }
    }
}

}  // namespace chainlauncher
