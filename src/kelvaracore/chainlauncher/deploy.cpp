// WorkflowDeployMgr: a workflow's files into the workflow service's git
// repository, through a shallow, sparse clone of the workflow's folder in a
// temporary folder, with the repository's token handed to git through the
// process environment for the time of the deployment.
#include "common.hpp"

#include <kvr/local_files.hpp>

namespace chainlauncher {

namespace {

const char *const TOKEN_VARIABLE = "KVR_TEMP_GIT_TK";
// What a clone without saved credentials sets in the process environment;
// a deployment puts back what was there before.
const char *const GIT_VARIABLES[] = {"GIT_USERNAME", "GIT_TOKEN", "GIT_ASKPASS", "GIT_TERMINAL_PROMPT"};
const char *const NOT_CONFIGURED = "Airflow service git connection is not configured properly. Please contact "
                                   "your system administrator. Error:";
const char *const FAILED = "Could not deploy workflow.";
// Draws of a deployment id before giving up on finding a free folder.
const int MAX_ID_DRAWS = 1000;

void log_to(nb::handle self, const char *level, nb::handle msg) { kvr::log(self.attr("logger"), level, msg); }
void log_to(nb::handle self, const char *level, const char *msg) { log_to(self, level, nb::str(msg)); }

// The workflow's folder is a relative path inside the repository: not
// absolute, not the repository itself, no ".." step.
void check_destination(nb::handle dest) {
    nb::object os = kvr::g("os");
    bool bad = !PyUnicode_Check(dest.ptr()) || length(dest) == 0 || eq(dest, nb::str(".")) ||
               truthy(kvr::os_path().attr("isabs")(dest));
    if (!bad) {
        nb::object parts = dest.attr("replace")(os.attr("sep"), "/").attr("split")("/");
        bad = contains(parts, nb::str(".."));
    }
    if (bad)
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("destination_dir_path must be a folder path relative to the root of the "
                                     "workflow repository, without '..' steps: "),
                             nb::repr(dest)}));
}

nb::object setting(nb::handle git, const char *key) {
    nb::object value = git.attr("get")(key);
    if (!truthy(value))
        kvr::raise(PyExc_ValueError, std::string(NOT_CONFIGURED) + " '" + key + "' is not defined.");
    return value;
}

// The files directly in the folder that count towards the maximum.
nb::list countable_files(nb::handle folder) {
    nb::object os = kvr::g("os"), ospath = kvr::os_path();
    nb::object join = ospath.attr("join"), isfile = ospath.attr("isfile");
    nb::list files;
    for (nb::handle name : os.attr("listdir")(folder)) {
        if (truthy(name.attr("startswith")(".")) || truthy(name.attr("startswith")("__"))) continue;
        nb::object path = join(folder, name);
        if (truthy(isfile(path))) files.append(path);
    }
    return files;
}

// A new temporary folder path: kvr_git/<four hex digits> in the temporary
// files folder, drawn again while one of that name exists.
nb::object new_temp_folder() {
    nb::object ospath = kvr::os_path();
    nb::object base = ospath.attr("join")(kvr::g("OSHelper").attr("get_temp_directory")(), "kvr_git");
    for (int i = 0; i < MAX_ID_DRAWS; ++i) {
        nb::object id = slice(to_str(kvr::g("uuid").attr("uuid4")()), 0, 4);
        nb::object folder = ospath.attr("join")(base, id);
        if (!truthy(ospath.attr("lexists")(folder))) return folder;
    }
    kvr::raise_obj(PyExc_FileExistsError,
                   fcat({nb::str("No free deployment folder in "), base, nb::str("; remove the old ones there.")}));
}

// The workflow's folder in the clone; refused when a link of the clone
// leads it out of the temporary folder.
nb::object workflow_folder(nb::handle temp, nb::handle dest) {
    nb::object ospath = kvr::os_path();
    nb::object folder = ospath.attr("join")(temp, dest);
    if (!kvr::path_inside(kvr::g("os"), ospath.attr("realpath")(folder), ospath.attr("realpath")(temp)))
        kvr::raise_obj(PyExc_ValueError, fcat({nb::str("The workflow folder "), nb::repr(dest),
                                               nb::str(" leads out of the working copy through a link.")}));
    return folder;
}


void clean_up(nb::handle self, nb::handle temp, nb::handle saved) {
    kvr::try_except(
        nb::handle(PyExc_BaseException),
        [&] {
            log_to(self, "debug", "Started git cleanup.");
            nb::object environ = kvr::g("os").attr("environ");
            nb::str token_variable(TOKEN_VARIABLE);
            if (contains(environ, token_variable)) kvr::checked(PyObject_DelItem(environ.ptr(), token_variable.ptr()));
            // The clone's credential variables give way to the process's own.
            for (const char *name : GIT_VARIABLES) {
                nb::str key(name);
                nb::object before = kvr::own(saved[key]);
                if (!before.is_none()) kvr::checked(PyObject_SetItem(environ.ptr(), key.ptr(), before.ptr()));
                else if (contains(environ, key)) kvr::checked(PyObject_DelItem(environ.ptr(), key.ptr()));
            }
            log_to(self, "debug", "Deleting temp git files.");
            kvr::g("shutil").attr("rmtree")(temp);
        },
        [&](nb::python_error &) {
            kvr::log(self.attr("logger"), "error", "Error while cleaning up after workflow git cleanup.", true);
        });
}

nb::object deploy_workflow(nb::handle self, nb::handle service_key, nb::handle dest, nb::handle files_dir,
                           nb::handle max_files) {
    check_destination(dest);
    nb::object answer = self.attr("k8s_client").attr("get_external_service_deployment_meta")(service_key);
    nb::object meta = kvr::own(answer[0]), result = kvr::own(answer[1]);
    if (!truthy(result.attr("success"))) return result;
    kvr::check(truthy(meta), "meta_dict is none.");
    kvr::check(PyDict_Check(meta.ptr()), "meta_dict is not a dictionary.");
    nb::object git = meta.attr("get")("git");
    if (!truthy(git)) kvr::raise(PyExc_ValueError, std::string(NOT_CONFIGURED) + " 'git' is not defined.");
    nb::object url = setting(git, "url"), token = setting(git, "token"), username = setting(git, "username");
    nb::object branch = git.attr("get")("branch");
    if (!truthy(branch)) branch = nb::str("main");

    nb::list files = countable_files(files_dir);
    nb::int_ count(length(files));
    if (truthy(kvr::take(PyObject_RichCompare(count.ptr(), max_files.ptr(), Py_GT))))
        kvr::raise_obj(
            PyExc_ValueError,
            fcat({nb::str("Total number of files to deploy "), count, nb::str(" exceeds maximum "), max_files,
                  nb::str(". Please decrease number of files or increase maximum. IMPORTANT NOTE: The total number "
                          "of Workflow files are intended to be small and the rest of artifacts should be placed on "
                          "a shared drive (e.g. my/shared) or pulled using git after Worker starts running.")}));
    log_to(self, "info", fcat({nb::str("Deploying workflow files from "), files}));

    nb::object temp = new_temp_folder();
    nb::list sparse;
    sparse.append(dest);
    nb::object config = kvr::g("GitConfig")(
        nb::arg("remote_url") = url, nb::arg("secret_name") = TOKEN_VARIABLE, nb::arg("username") = username,
        nb::arg("save_secret") = false, nb::arg("local_path") = temp, nb::arg("branch") = branch,
        nb::arg("sparse_checkout_folders") = sparse, nb::arg("fetch_depth") = 1);

    nb::object environ = kvr::g("os").attr("environ");
    nb::dict saved;
    for (const char *name : GIT_VARIABLES) saved[name] = environ.attr("get")(name);

    // Whatever goes wrong from here on (an interruption too) becomes the
    // error result, and the clean-up runs on every path.
    nb::object outcome = kvr::try_except(
        nb::handle(PyExc_BaseException),
        [&]() -> nb::object {
            log_to(self, "debug", "Pushing changes to Workflow git repo.");
            kvr::checked(PyObject_SetItem(environ.ptr(), nb::str(TOKEN_VARIABLE).ptr(), token.ptr()));
            nb::object repokit = kvr::g("Repokit");
            nb::object failed = repokit.attr("_sync_repo_checked")(config);
            if (failed.is_none()) {
                log_to(self, "debug", "Git repository synced locally.");
                nb::object folder = workflow_folder(temp, dest);
                self.attr("sync_source_to_destination")(files_dir, folder);
                log_to(self, "debug", "Synced git files locally.");
                failed = repokit.attr("_push_contents_checked")(
                    nb::arg("config") = config, nb::arg("commit_message") = add(nb::str("Workflow for "), dest));
            }
            if (!failed.is_none()) {
                // A refused clone or a rejected push raises nothing in git's
                // runner; it is reported here, naming the step.
                log_to(self, "error", fcat({nb::str(FAILED), nb::str(" "), failed}));
                return kvr::op_error(FAILED, fcat({failed, nb::str(" The git output is in the log and in git_error.log in "
                                                          "the home folder.")}));
            }
            log_to(self, "info", "Completed deploying workflow files.");
            return kvr::op_success();
        },
        [&](nb::python_error &) -> nb::object {
            return kvr::op_error_handled(FAILED);
        });
    clean_up(self, temp, saved);
    return outcome;
}

void manager_init(nb::handle self, nb::handle k8s_client) { self.attr("k8s_client") = k8s_client; }

const char *const DEPLOY_DOC = R"(Deploy the files of `files_dir_path` into the folder `destination_dir_path`
of the repository of the workflow service `workflow_service_key`: a shallow,
sparse clone of that folder in a temporary folder is made a copy of the local
folder (hidden names aside), committed and pushed. At most
`max_files_to_upload` files directly in the local folder. Returns an OPResult;
the temporary folder and the token are removed in every case.)";

const char *const MIRROR_DOC = R"(Make `destination_dir` a copy of `source_dir`, names beginning with "." left
out: what the source lacks is deleted, everything else copied over. Links in
the destination are replaced, never followed.)";

}  // namespace

void add_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WorkflowDeployMgr");
    c.doc("Deploys workflows into the git repository of a region's workflow service.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.def("__init__", "(self, k8s_client: Deckcaller)", manager_init);
    c.def("deploy_workflow",
          "(self, workflow_service_key: str, destination_dir_path: str, files_dir_path: str, "
          "max_files_to_upload: int = 250) -> OPResult",
          deploy_workflow, DEPLOY_DOC);
    c.def_static("sync_source_to_destination", "(source_dir: str, destination_dir: str) -> None",
                 sync_source_to_destination, MIRROR_DOC);
    c.finish();
}

}  // namespace chainlauncher
