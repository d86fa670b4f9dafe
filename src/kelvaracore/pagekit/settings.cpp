// The notebooks facade's settings and history, the virtual environment
// check, and the two path helpers of the runs.
#include "common.hpp"

#include <string>

namespace pagekit {

namespace {

// A folder argument stored with its leading "~" replaced.
void store_folder(const char *attr, nb::handle folder) {
    if (!truthy(folder)) return;  // an absent folder leaves the stored one as it is
    facade().attr(attr) = home_expanded(folder);
}

void stamp_folder(const char *attr, nb::handle tag) {
    nb::object cls = facade();
    nb::object folder = cls.attr(attr);
    if (truthy(folder)) cls.attr(attr) = kvr::os_path().attr("join")(folder, tag);
}

nb::object count(const char *list_name) { return nb::int_(length(facade().attr(list_name))); }

}  // namespace

void configure(nb::handle default_output_folder, nb::handle default_failed_output_folder,
               nb::handle add_time_stamp_to_output, nb::handle reset_history) {
    note("info", nb::str("Configuring notebook execution."));
    store_folder("default_output_folder", default_output_folder);
    store_folder("default_failed_output_folder", default_failed_output_folder);
    if (truthy(reset_history)) facade().attr("reset_history")();
    if (truthy(add_time_stamp_to_output)) {
        nb::object now = kvr::now_hook();  // read once: both folders get the same tag
        nb::object tag = kvr::os_path().attr("join")(now.attr("strftime")("%Y-%m-%d"), now.attr("strftime")("%H-%M-%S"));
        stamp_folder("default_output_folder", tag);
        stamp_folder("default_failed_output_folder", tag);
    }
}

void reset_history() {
    nb::object cls = facade();
    cls.attr("successful_notebooks") = nb::list();
    cls.attr("failed_notebooks") = nb::list();
}

void view_history() {
    nb::object failed = count("failed_notebooks"), ok = count("successful_notebooks");
    if (truthy(failed)) note("warning", fcat({failed, nb::str(" notebooks failed")}));
    if (truthy(ok)) note("info", fcat({ok, nb::str(" notebooks completed successfully")}));
    if (!truthy(failed) && !truthy(ok)) note("info", nb::str("There are no notebook runs in history"));
}

void validate_history() {
    nb::object ok = count("successful_notebooks"), failed = count("failed_notebooks");
    nb::object total = add(ok, failed);
    if (truthy(failed))
        kvr::raise_obj(kvr::g("ValidationFailedError"),
                       fcat({failed, nb::str(" notebook execution(s) was not successful out of total "), total,
                             nb::str(".")}));
    if (truthy(ok))
        note("info", fcat({nb::str("Validation successful: All "), ok,
                           nb::str(" notebook(s) executed successfully.")}));
    else
        note("info", nb::str("There are no notebook runs in history."));
}

// The name of the folder two levels above the interpreter's executable; the
// system interpreter (/usr/bin) stands for the platform's own environment.
nb::object get_venv_name() {
    nb::object path = kvr::os_path();
    nb::object exe = kvr::g("sys").attr("executable");
    nb::object name = path.attr("basename")(path.attr("dirname")(path.attr("dirname")(exe)));
    if (eq(name, nb::str("usr"))) return nb::str("kelvara");
    return name;
}

void validate_venv(nb::handle venv_name) {
    nb::object current = facade().attr("get_venv_name")();
    note("debug", fcat({nb::str("Current Python virtual environment is '"), current, nb::str("'")}));
    if (eq(current, venv_name)) return;
    nb::str hint(truthy(kvr::g("basescene_glbl").attr("is_worker"))
                     ? "Please make sure you are using the correct Kelvara AI worker image, and notebook kernel."
                     : "Please consider running this code on a Kelvara AI Worker with the correct image and notebook "
                       "kernel.");
    kvr::raise_obj(PyExc_OSError, fcat({nb::str("Current Python virtual environment '"), current,
                                        nb::str("' does not match the requested '"), venv_name,
                                        nb::str("'. \n"), hint}));
}

// `path` as a relative path to place below another folder: relative to the
// home folder when it is the home folder or below it (matched at a separator,
// so neither a sibling "<home>2/x" nor "/mnt<home>/x" loses the home's text),
// any other path as it is; leading separators dropped either way.
nb::object remove_home_dir(nb::handle path) {
    nb::object p = nb::borrow(path);
    nb::object sep = kvr::g("os").attr("sep");
    nb::object home = kvr::g("HOME_DIR").attr("rstrip")(sep);
    if (starts_with(p, home)) {
        nb::object rest = slice(p, length(home), PY_SSIZE_T_MAX);
        if (kvr::at_separator(rest)) p = rest;
    }
    return p.attr("lstrip")(sep);
}

void copy_failed(nb::handle input_path, nb::handle output_path, nb::handle failed_output_path) {
    nb::object cls = facade();
    nb::object path = kvr::os_path();
    nb::object target = nb::borrow(failed_output_path);
    if (!truthy(target)) {
        nb::object folder = cls.attr("default_failed_output_folder");
        if (!truthy(folder)) {
            note("debug", fcat({nb::str("Notebook failed, and not copying "), output_path,
                                nb::str(" to a failed notebooks folder.")}));
            return;
        }
        target = below(folder, cls.attr("_remove_home_dir")(input_path));
    }
    // Where the copy lands: a folder receives it under the output's own name.
    nb::object landing = truthy(path.attr("isdir")(target))
                             ? path.attr("join")(target, path.attr("basename")(output_path))
                             : target;
    if (same_file(landing, input_path)) {
        note("error", fcat({nb::str("Not copying failed notebook output to "), target,
                            nb::str(": it would replace the input notebook "), input_path}));
        return;
    }
    nb::object dir = path.attr("dirname")(target);
    if (truthy(dir) && !truthy(path.attr("exists")(dir))) {
        note("debug", fcat({nb::str("Failed output dir "), dir, nb::str(" doesn't exist, creating")}));
        kvr::g("os").attr("makedirs")(dir, nb::arg("exist_ok") = true);
    }
    kvr::g("shutil").attr("copy")(output_path, target);  // contents and permission bits
    note("info", fcat({nb::str("Copied failed notebook output to "), target}));
}

}  // namespace pagekit
