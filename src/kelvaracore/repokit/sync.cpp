// Repository synchronisation: clone (sparse and shallow when asked, with the
// token embedded in the URL or handed over through the credential helper),
// pull, and add-commit-push; the facade `git`.
//
// Each operation has an inner form that tells which git step failed (None
// when none did): the public operations log and return nothing, as their
// users expect, while the workflow deployment has to know whether its clone
// and its push went through.
#include "common.hpp"

#include <kvr/addresses.hpp>

#include <cstring>

namespace repokit {

namespace {

// The e-mail domain of machines without a mail identity: it cannot receive mail.
const char *const NO_MAIL_DOMAIN = "@noreply.invalid";

nb::object log_to(const char *level, nb::handle msg) {
    kvr::log(rk("logger"), level, msg);
    return nb::none();
}
void log_to(const char *level, const char *msg) { log_to(level, nb::str(msg)); }

bool run(std::initializer_list<nb::handle> args, nb::handle working_dir = nb::none()) {
    nb::list cmd;
    for (nb::handle a : args) cmd.append(a);
    return truthy(rk("_run_command")(cmd, working_dir));
}
bool run(nb::handle cmd, nb::handle working_dir = nb::none()) {
    return truthy(rk("_run_command")(cmd, working_dir));
}

nb::object git_text() { return nb::str("git"); }

// Git reads a positional value that begins with "-" as an option (a remote
// URL "--upload-pack=<command>" runs the command): such values are refused
// before any git command runs. `show` leaves a URL, which may hold
// credentials, out of the message.
void refuse_option_like(nb::handle value, const char *what, bool show = true) {
    if (!PyUnicode_Check(value.ptr()) || !truthy(value.attr("startswith")("-"))) return;
    std::string msg = std::string("The git ") + what + " must not begin with '-', git would take it for an option";
    if (show) msg += ": " + kvr::repr(value);
    kvr::raise(PyExc_ValueError, msg);
}

nb::object missing_token(nb::handle name) {
    return fcat({nb::str("Unable to set the git security token using secret_name '"), name,
                 nb::str("', because there is no corresponding OS environment variable set.\n\nTo fix this, you "
                         "can:\n\u2022 Provide the token via 'personal_secrets' or 'shared_secrets' when starting "
                         "the worker.\n\u2022 Retrieve the token directly with:\n    token, age = "
                         "kvr.vault.get_secret('"),
                 name,
                 nb::str("', shared=False)\n\u2022 Then export it as an OS environment variable by running:\n"
                         "    export "),
                 name,
                 nb::str("='<your_git_token>'\n  in your terminal or by setting:\n    os.environ['"), name,
                 nb::str("'] = '<your_git_token>'\n  in Python.")});
}

// The clone URL that carries the credentials: user name and token,
// percent-encoded, inserted after a leading "https://" or "http://"; any
// other URL (SSH) is cloned as it is.
nb::object url_with_credentials(nb::handle url, nb::handle username, nb::handle token) {
    for (const char *scheme : {"https://", "http://"}) {
        if (!truthy(url.attr("startswith")(scheme))) continue;
        return fcat({nb::str(scheme), kvr::url_quote(username), nb::str(":"), kvr::url_quote(token), nb::str("@"),
                     slice(url, (Py_ssize_t)std::strlen(scheme), length(url))});
    }
    return nb::borrow(url);
}

// The URL as logged: without credentials a caller may have put into it.
nb::object shown_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::borrow(url);
    return kvr::g("re").attr("sub")(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#]*@)", "\\1", url);
}

void set_env(const char *name, nb::handle value) {
    kvr::checked(PyObject_SetItem(kvr::g("os").attr("environ").ptr(), nb::str(name).ptr(), value.ptr()));
}

// Clone; returns the failed step's text, or None.
nb::object clone(nb::handle config) {
    nb::object os = kvr::g("os");
    nb::object name = config.attr("secret_name");
    nb::object token = PyUnicode_Check(name.ptr()) ? os.attr("environ").attr("get")(name) : nb::none();
    if (!truthy(token)) kvr::raise_obj(PyExc_ValueError, missing_token(name));
    refuse_option_like(config.attr("remote_url"), "remote URL", false);
    refuse_option_like(config.attr("local_path"), "folder");
    refuse_option_like(config.attr("branch"), "branch");
    nb::object folders = config.attr("sparse_checkout_folders");
    if (truthy(folders))
        for (nb::handle f : folders) refuse_option_like(f, "sparse checkout folder");

    nb::object cfg = kvr::g("copy").attr("deepcopy")(config);
    // Identity: the worker's user, else the record's user name.
    nb::object scene = kvr::g("basescene_glbl");
    nb::object user, email;
    if (truthy(scene.attr("is_worker"))) {
        user = scene.attr("username");
        email = scene.attr("user_email");
    } else {
        user = cfg.attr("username");
        if (!truthy(user)) user = nb::str("unknown_user");
        email = add(user, nb::str(NO_MAIL_DOMAIN));
    }
    if (!truthy(cfg.attr("username"))) cfg.attr("username") = user;

    if (cfg.attr("save_secret").is_none()) {
        log_to("info", "Git config save_secret parameter is not defined, defaulting to True.");
        cfg.attr("save_secret") = true;
    }
    bool save_secret = truthy(cfg.attr("save_secret"));
    nb::object remote_url = cfg.attr("remote_url"), local_path = cfg.attr("local_path");
    nb::object clone_url;
    if (save_secret) {
        log_to("debug", "Will clone by saving credentials (embed in URL).");
        clone_url = url_with_credentials(remote_url, cfg.attr("username"), token);
    } else {
        log_to("debug", "Will clone without saving credentials (askpass).");
        set_env("GIT_USERNAME", cfg.attr("username"));
        set_env("GIT_TOKEN", token);
        set_env("GIT_TERMINAL_PROMPT", nb::str("0"));
        rk("_create_ask_pass_file")();
        nb::object g = git_text(), config_word = nb::str("config"), global = nb::str("--global"),
                   helper = nb::str("credential.helper");
        // Every value goes: with several helpers a plain --unset fails.
        run({g, config_word, global, nb::str("--unset-all"), helper});
        nb::object ask_pass = rk("ASK_PASS_PATH");
        set_env("GIT_ASKPASS", ask_pass);
        run({g, config_word, global, helper, ask_pass});
        clone_url = remote_url;
    }

    nb::list cmd;
    cmd.append(git_text());
    cmd.append("clone");
    if (truthy(folders)) {
        log_to("info", fcat({nb::str("Git clone will sparse checkout folders: "), nb::str(", ").attr("join")(folders)}));
        cmd.append("--filter=blob:none");
        cmd.append("--sparse");
        if (cfg.attr("fetch_depth").is_none()) {
            log_to("debug", "fetch_depth not set, defaulting to 1 since there are sparse checkout folders.");
            cfg.attr("fetch_depth") = 1;
        }
    }
    nb::object branch = cfg.attr("branch");
    if (truthy(branch)) {
        log_to("info", fcat({nb::str("Git clone will use branch '"), branch, nb::str("'")}));
        cmd.append("-b");
        cmd.append(branch);
    }
    nb::object depth = cfg.attr("fetch_depth");
    if (!depth.is_none() && !eq(depth, nb::int_(0))) {
        log_to("info", fcat({nb::str("Git clone depth: "), depth}));
        cmd.append("--depth");
        cmd.append(to_str(depth));
    }
    cmd.append(clone_url);
    cmd.append(local_path);
    log_to("info", fcat({nb::str("Starting to clone repo from '"), shown_url(remote_url), nb::str("' to '"),
                         local_path, nb::str("'")}));
    bool cloned = run(cmd);
    if (save_secret) {
        // The working copy's configuration holds the token: the owner's alone.
        nb::object ospath = kvr::os_path();
        nb::object git_config = ospath.attr("join")(local_path, ".git", "config");
        if (truthy(ospath.attr("isfile")(git_config))) os.attr("chmod")(git_config, 0600);
    }
    if (!cloned) {
        log_to("info", "Git clone failed.");
        return nb::str("Git clone failed.");
    }
    if (truthy(folders)) {
        nb::list sparse;
        sparse.append(git_text());
        sparse.append("-C");
        sparse.append(local_path);
        sparse.append("sparse-checkout");
        sparse.append("set");
        for (nb::handle f : folders) sparse.append(f);
        if (!run(sparse)) {
            log_to("info", "Git clone sparse checkout failed.");
            return nb::str("Git clone sparse checkout failed.");
        }
    }
    log_to("debug", fcat({nb::str("Configuring user info for git: "), user, nb::str(" ("), email, nb::str(")")}));
    if (!run({git_text(), nb::str("config"), nb::str("user.name"), user}, local_path))
        log_to("warning", "Could not set user name and email, please set manually before committing.");
    if (!run({git_text(), nb::str("config"), nb::str("user.email"), email}, local_path))
        log_to("warning", "Could not set user name and email, please set manually before committing.");
    log_to("info", "Git clone completed.");
    return nb::none();
}

nb::object pull(nb::handle repo_path) {
    refuse_option_like(repo_path, "folder");
    log_to("info", fcat({nb::str("Pulling latest changes folder '"), repo_path, nb::str("'.")}));
    if (run({git_text(), nb::str("-C"), repo_path, nb::str("pull")})) {
        log_to("info", "Git pull completed.");
        return nb::none();
    }
    log_to("error", "Git pull failed.");
    return nb::str("Git pull failed.");
}

// Sync: clone a missing working copy, pull an existing one. `checked` runs
// the inner forms and gives the failed step; otherwise the class's public
// clone_repo and pull_repo run (as replaced, if they were).
nb::object sync(nb::handle config, bool checked) {
    nb::object cfg = kvr::g("copy").attr("deepcopy")(config);
    nb::object path = rk("_resolve_local_path")(cfg);
    cfg.attr("local_path") = path;
    if (!kvr::path_exists(path)) {
        log_to("debug", fcat({nb::str("'"), path, nb::str("' does not exist, cloning git repo.")}));
        if (checked) return clone(cfg);
        rk("clone_repo")(cfg);
    } else {
        log_to("debug", fcat({nb::str("'"), path, nb::str("' exists, pulling git repo.")}));
        if (checked) return pull(path);
        rk("pull_repo")(path);
    }
    return nb::none();
}

// Add, commit (when something changed), point origin at the configured URL,
// push. `checked` stops at the first failed step and gives its text; the
// public form runs every step whatever the outcome.
nb::object push(nb::handle config, nb::handle message, bool checked) {
    nb::object path = config.attr("local_path"), url = config.attr("remote_url"), branch = config.attr("branch");
    refuse_option_like(path, "folder");
    refuse_option_like(url, "remote URL", false);
    refuse_option_like(branch, "branch");
    log_to("debug", fcat({nb::str("Git: pushing path '"), path, nb::str("'")}));
    nb::object g = git_text(), c = nb::str("-C");
    if (!run({g, c, path, nb::str("add"), nb::str(".")}, path) && checked) return nb::str("Git add failed.");
    if (truthy(rk("_has_changes")(path))) {
        if (!run({g, c, path, nb::str("commit"), nb::str("-m"), message}, path) && checked)
            return nb::str("Git commit failed.");
    } else {
        log_to("debug", "Git: No changes to commit.");
    }
    if (!run({g, c, path, nb::str("remote"), nb::str("set-url"), nb::str("origin"), url}, path) && checked)
        return nb::str("Git remote set-url failed.");
    if (!run({g, c, path, nb::str("push"), nb::str("origin"), branch}, path) && checked)
        return nb::str("Git push failed.");
    return nb::none();
}

bool has_changes(nb::handle local_path) {
    nb::list cmd;
    for (const char *a : {"git", "-C"}) cmd.append(a);
    cmd.append(local_path);
    cmd.append("status");
    cmd.append("--porcelain");
    nb::dict kw;
    kw["capture_output"] = true;
    kw["env"] = child_env();
    nb::object proc = kvr::run_child(kvr::g("subprocess").attr("Popen"), cmd, kw);
    nb::object out = proc.attr("stdout").attr("decode")("utf-8", "replace").attr("strip")();
    return length(out) > 0;
}

nb::object resolve_local_path(nb::handle config) {
    nb::object ospath = kvr::os_path();
    nb::object url = config.attr("remote_url");
    nb::object last = kvr::own(url.attr("split")("/")[-1]);
    nb::object repo_name = kvr::g("re").attr("sub")(R"(\.git$)", "", last);
    nb::object local_path = config.attr("local_path");
    if (truthy(local_path)) return ospath.attr("expanduser")(local_path);
    if (length(repo_name) == 0 || eq(repo_name, nb::str(".")) || eq(repo_name, nb::str("..")))
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("The remote URL names no folder for the working copy (its last part is "),
                             nb::repr(last), nb::str("); set local_path.")}));
    nb::object drive = kvr::g("Baseglyphs").attr("MY_DRIVE");
    nb::object base = truthy(ospath.attr("exists")(drive)) ? drive : ospath.attr("expanduser")("~");
    return ospath.attr("join")(base, "projects", repo_name);
}

const char *const SYNC_DOC = R"(Bring the repository of `config` into its working copy: clone it when the
folder is missing (the token read from the environment variable named by
`config.secret_name`), pull it otherwise. The folder is `config.local_path`,
by default "projects/<repository name>" in the home folder (or in the
persistent folder on a worker).)";

const char *const CLONE_DOC = R"(Clone the repository of `config` into `config.local_path`, sparse and
shallow when asked. With `save_secret` true (the default) the working copy's
remote URL keeps the user name and the token; with false the token reaches
git through the credential helper and the environment only.)";

const char *const PULL_DOC = "Pull the latest changes into the working copy at `repo_path`.";

const char *const PUSH_DOC = R"(Stage everything in the working copy, commit it when something changed, point
"origin" at `config.remote_url` and push `config.branch`.)";

void sync_repo(nb::handle config) { sync(config, false); }
void clone_repo(nb::handle config) { clone(config); }
void pull_repo(nb::handle repo_path) { pull(repo_path); }
void push_contents(nb::handle config, nb::handle message) { push(config, message, false); }
nb::object sync_repo_checked(nb::handle config) { return sync(config, true); }
nb::object push_contents_checked(nb::handle config, nb::handle message) { return push(config, message, true); }

}  // namespace

void add_sync(kvr::ClassBuilder &c) {
    c.def_static("sync_repo", "(config: GitConfig) -> None", sync_repo, SYNC_DOC);
    c.def_static("clone_repo", "(config: GitConfig) -> None", clone_repo, CLONE_DOC);
    c.def_static("pull_repo", "(repo_path: str) -> None", pull_repo, PULL_DOC);
    c.def_static("push_contents", "(config: GitConfig, commit_message: str = 'Committed by Kelvara AI SDK') -> None",
                 push_contents, PUSH_DOC);
    c.def_static("_has_changes", "(local_path: str) -> bool", has_changes,
                 "True when the working copy at `local_path` has anything to commit.");
    c.def_static("_resolve_local_path", "(config: GitConfig) -> str", resolve_local_path,
                 "The folder of the working copy of `config`.");
}

void add_checked(kvr::ClassBuilder &c) {
    c.def_static("_sync_repo_checked", "(config: GitConfig) -> Optional[str]", sync_repo_checked,
                 "sync_repo giving the failed git step's text, or None when every step went through.");
    c.def_static("_push_contents_checked",
                 "(config: GitConfig, commit_message: str = 'Committed by Kelvara AI SDK') -> Optional[str]",
                 push_contents_checked, "push_contents stopping at the first failed git step; its text, or None.");
}

const char *const GIT_DOC = R"(Git repositories in one call each: synchronise (clone or pull), clone, pull.

Commit and push with the git tools of the notebook or code editor, or with
git on the command line.

Example:
    >>> import kelvaracore as kvr
    >>> git_config = kvr.GitConfig(remote_url="https://git.example.com/org/analytics.git",
    ...                            secret_name="MY_GIT_TOKEN", username="me", save_secret=False)
    >>> kvr.git.sync_repo(git_config)
)";

void add_facade(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::facade(m, "git", GIT_DOC);
    // The very functions of Repokit, not wrappers.
    nb::object members = kvr::g("Repokit").attr("__dict__");
    for (const char *n : {"sync_repo", "clone_repo", "pull_repo"}) c.attr(n, kvr::own(members[n]));
    c.finish();
}

}  // namespace repokit
