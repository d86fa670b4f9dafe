// The module's values and the facade `notebooks`: its process-wide settings
// and history as class attributes, and its members.
#include "common.hpp"

namespace pagekit {

// Settings and run history live as attributes of the class returned here, so a write through it
// changes them for the whole process.
nb::object facade() { return kvr::g("notebooks"); }

void note(const char *level, nb::handle msg, bool exc_info) {
    kvr::log(kvr::g("notebooks_logger"), level, msg, exc_info);
}

// The notebooks' folders read any leading "~" as the home folder, "~~/x"
// too (the home folder followed by "~/x"), so not kvr::expand_leading_tilde.
nb::object home_expanded(nb::handle path) {
    // A value that is not text, such as a Path, passes through unchanged, even when it starts with
    // "~".
    nb::object p = nb::borrow(path);
    // The count of 1 replaces just the leading "~": with HOME_DIR "/home/u", "~/a~b" becomes
    // "/home/u/a~b".
    if (PyUnicode_Check(p.ptr()) && truthy(p.attr("startswith")("~")))
        return p.attr("replace")("~", kvr::g("HOME_DIR"), 1);
    return p;
}

// `relative` placed inside `folder`: parent steps and empty steps are
// dropped, so the result can neither climb out of the folder nor start over
// at the root; a drive ("C:", a share) becomes the first step below it.
nb::object below(nb::handle folder, nb::handle relative) {
    nb::object os = kvr::g("os");
    nb::object path = kvr::os_path();
    nb::object sep = os.attr("sep"), altsep = os.attr("altsep");
    // On POSIX the drive part is empty. On Windows "C:\a\b" splits into "C:" and "\a\b".
    nb::object split = path.attr("splitdrive")(relative);
    nb::object drive = split[0], rest = split[1];
    // os.altsep is None on POSIX and "/" on Windows, where both separators must become one before
    // the split, or a ".." between forward slashes would go unnoticed.
    if (!altsep.is_none()) {
        rest = rest.attr("replace")(altsep, sep);
        drive = drive.attr("replace")(altsep, sep);
    }
    nb::list steps;
    // Without its colon the drive "C:" is the plain folder name "C". A share splits into its host
    // and share names, plus empty steps that the loop drops.
    nb::object drive_steps = drive.attr("replace")(":", "").attr("split")(sep);
    nb::object rest_steps = rest.attr("split")(sep);
    // Drive steps come first. A ".." is dropped, not resolved, so "/a/../b//c.ipynb" placed in
    // "/out" gives "/out/a/b/c.ipynb", with "a" kept.
    for (nb::handle parts : {nb::handle(drive_steps), nb::handle(rest_steps)})
        for (nb::handle step : parts)
            if (truthy(step) && !eq(step, nb::str(".."))) steps.append(step);
    // The joined steps must not begin with a separator, because os.path.join would then discard
    // `folder`.
    return path.attr("join")(folder, sep.attr("join")(steps));
}

// Both paths name the same file (links and "." / ".." resolved, the
// platform's case rules applied), whether or not it exists yet.
bool same_file(nb::handle a, nb::handle b) {
    nb::object path = kvr::os_path();
    // realpath also makes a relative path absolute: in the working folder "/w", both
    // "a/../n.ipynb" and "/w/n.ipynb" become "/w/n.ipynb".
    return eq(path.attr("normcase")(path.attr("realpath")(a)), path.attr("normcase")(path.attr("realpath")(b)));
}

// The import table must be registered before this runs, since Log and get_logger are looked up
// here while the module loads.
void add_notebooks(kvr::Module &m) {
    // validate_history looks this class up by its name when it raises.
    kvr::exception_class(m, "ValidationFailedError");
    nb::object log_name = kvr::g("Log").attr("NOTEBOOKS");
    m.add("notebooks_logger", kvr::g("get_logger")(log_name));
    // home_expanded inserts this value and remove_home_dir strips it, so both must use the same
    // one: "~/p/n.ipynb" becomes "/home/u/p/n.ipynb" and then "p/n.ipynb" below an output folder.
    m.add("HOME_DIR", kvr::os_path().attr("expanduser")("~"));  // fixed at load

    kvr::ClassBuilder c = kvr::facade(
        m, "notebooks",
        "Runs notebook files (.ipynb) with papermill, with parameters, and keeps a history of their outcomes.\n\n"
        "Call the members on the class: `notebooks.configure(...)` sets where executed notebooks and copies of\n"
        "failed ones go, `notebooks.execute_notebook(...)` runs one notebook, `notebooks.execute_notebooks(...)`\n"
        "runs every notebook below a folder, and `notebooks.validate_history()` fails a pipeline when a run failed.");
    // None means no folder is set: executed notebooks then go beside their input, and failed ones
    // are not copied unless the call names a target.
    c.attr("default_output_folder", nb::none());
    c.attr("default_failed_output_folder", nb::none());
    // reset_history binds new lists instead of emptying these, so a reference taken earlier keeps
    // the old entries.
    c.attr("successful_notebooks", nb::list());
    c.attr("failed_notebooks", nb::list());
    // A folder left out keeps its stored value. With the time stamp on, "/out" is stored as
    // "/out/<date>/<time>", and later runs write there.
    c.def_static("configure",
                 "(default_output_folder: str = None, default_failed_output_folder: str = None, "
                 "add_time_stamp_to_output: bool = True, reset_history: bool = True)",
                 configure,
                 "Set the folders for executed notebooks and for copies of failed ones (a leading '~' is the home\n"
                 "folder), add a date and time folder below them, and empty the run history.");
    c.def_static("reset_history", "()", reset_history, "Empty the lists of successful and failed runs.");
    c.def_static("view_history", "()", view_history, "Log how many runs succeeded and failed.");
    // execute_notebook by default only records a failure, so this call is what turns recorded
    // failures into an exception.
    c.def_static("validate_history", "()", validate_history,
                 "Raise ValidationFailedError when a run in the history failed.");
    c.def_static("get_venv_name", "() -> str", get_venv_name,
                 "The name of the Python virtual environment this code runs in.");
    // EnvironmentError is Python's alias of OSError, the type that validate_venv raises.
    c.def_static("validate_venv", "(venv_name: str)", validate_venv,
                 "Raise EnvironmentError unless this code runs in the virtual environment `venv_name`.");
    // The runs call this helper and the next one through the class, so a replacement set on the
    // class takes effect there.
    c.def_static("_remove_home_dir", "(path: str) -> str", remove_home_dir);
    // execute_notebook passes these three arguments by keyword, so their names must change in both
    // places together.
    c.def_static("_copy_failed", "(input_path: str, output_path: str, failed_output_path: str)", copy_failed);
    c.def_static("execute_notebook",
                 "(input_path: Union[str, Path], parameters: dict = None, cwd: Union[str, Path] = None, "
                 "kernel_name: str = None, output_path: str = None, failed_output_path: str = None, "
                 "raise_on_failure: bool = False, **kwargs) -> bool",
                 execute_notebook,
                 "Run one notebook with papermill and record the outcome in the history.\n\n"
                 "The '.ipynb' suffix may be left out and a leading '~' is the home folder. Without `output_path`\n"
                 "the executed notebook goes below the default output folder, else beside the input as\n"
                 "<name>_output.ipynb; without `cwd` it runs in the input's folder. Further named options go to\n"
                 "papermill. A failed run is logged, recorded and copied to the failed-output folder; it raises only\n"
                 "with `raise_on_failure`. Returns True after a successful run, False after a failed one.");
    c.def_static("find_notebooks", "(start_path: str, exclude: list[str] = None) -> list[str]", find_notebooks,
                 "The notebooks below `start_path`, sorted, without checkpoint copies and without those whose\n"
                 "path relative to `start_path` matches a wildcard pattern of `exclude`.");
    // A failed notebook does not stop the ones after it, and nothing is returned. The outcome is
    // in the history, which validate_history can check afterwards.
    c.def_static("execute_notebooks",
                 "(start_path: str, exclude: list[str] = None, notebook_params: dict[str, dict] = None)",
                 execute_notebooks,
                 "Run every notebook that find_notebooks lists, one after the other, and log a summary.\n\n"
                 "`notebook_params` maps wildcard patterns of relative paths to parameters; the last pattern that\n"
                 "matches a notebook gives its parameters.");
    c.finish();
}

}  // namespace pagekit
