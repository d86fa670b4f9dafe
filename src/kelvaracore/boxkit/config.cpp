// The build service's configuration and the registry logins it builds with.
//
// The credentials file holds Base64 tokens: it is written through a private
// temporary file beside it and renamed into place, so a new file is readable
// by its owner alone and a failed write never leaves a truncated file; a file
// that was there keeps its mode. User names and tokens never reach a message.
#include "common.hpp"

#include <kvr/files.hpp>

namespace boxkit {

namespace {

constexpr double CONFIG_TIMEOUT_SEC = 30.0;
const char *EXAMPLE_REGISTRY = "registry.example.com";

// `text` as the whole content of `target` (followed through a link), written
// through a temporary file beside it that only its owner can read; it holds
// registry credentials, so a file that was there is its owner's alone again.
void write_private(nb::handle target, nb::handle text) {
    kvr::WholeFile how;
    how.mode = "wt";
    how.owner_only = true;
    how.sync = true;
    how.sweep = true;
    kvr::write_file_whole(kvr::g("os"), target, text, how);
}

}  // namespace

void save_registry_credentials(nb::handle registry_credentials) {
    nb::object json = kvr::g("json");
    nb::object file = kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH");
    nb::object folder = kvr::os_path().attr("dirname")(file);
    if (!kvr::path_exists(folder)) kvr::g("os").attr("makedirs")(folder, nb::arg("exist_ok") = true);
    nb::object config = kvr::path_exists(file) ? json.attr("loads")(kvr::read_text(file)) : nb::object(nb::dict());
    nb::str auths_key("auths");
    if (!contains(config, auths_key)) kvr::checked(PyObject_SetItem(config.ptr(), auths_key.ptr(), nb::dict().ptr()));
    nb::object auths = kvr::take(PyObject_GetItem(config.ptr(), auths_key.ptr()));
    for (nb::handle entry : registry_credentials) {
        auto [registry, username, token] = kvr::unpack<3>(entry);
        if (contains(registry, nb::str("/")))
            say("warning", fcat({nb::str("Container registry credentials for '"), registry,
                                 nb::str("' contains '/'. \nDocker uses auth credentials for base addresses only, "
                                         "e.g. '"),
                                 nb::str(EXAMPLE_REGISTRY), nb::str("' and ignores sub folders, e.g. '"),
                                 nb::str(EXAMPLE_REGISTRY),
                                 nb::str("/some-project'. \nYour provided credentials might be ignored.")}));
        nb::object pair = fcat({username, nb::str(":"), token});
        nb::dict login;
        login["auth"] = kvr::b64_from_text(pair);
        kvr::checked(PyObject_SetItem(auths.ptr(), registry.ptr(), login.ptr()));
    }
    // Serialised whole before the file is touched: a failure leaves it as it was.
    nb::object text = json.attr("dumps")(config, nb::arg("indent") = 4);
    write_private(file, text);
    say("info", fcat({nb::str("Saved container registry credentials to "), friendly(file)}));
}

nb::object update_build_config(nb::handle config_content, nb::handle insecure_registries) {
    nb::object folder = kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_DIR");
    if (!kvr::path_exists(folder)) raise_no_build_folder();
    nb::object url = fcat({kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_INTERNAL_ADDR"), nb::str("/update_config")});
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object requests = kvr::g("requests");
            say("info", nb::str("Updating build service configuration..."));
            nb::object registries = nb::borrow(insecure_registries);
            if (PyList_Check(registries.ptr()) && truthy(registries)) registries = nb::str(",").attr("join")(registries);
            nb::dict body;
            if (!config_content.is_none())
                body["config_content"] = config_content;
            else
                body["insecure_registries"] = truthy(registries) ? registries : nb::object(nb::str(""));
            nb::dict kwargs;
            kwargs["json"] = body;
            kwargs["timeout"] = CONFIG_TIMEOUT_SEC;
            nb::object response =
                kvr::bounded_request({"The build service configuration call"}, requests, "post", url, kwargs);
            nb::object status = response.attr("status_code");
            if (kvr::checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_LT)) == 1) {
                nb::object reply = kvr::g("json").attr("loads")(response.attr("text"));
                nb::object restarted = reply.attr("get")("daemon_restarted", false);
                nb::object message = reply.attr("get")("message", "Configuration updated");
                say("info", fcat({message, nb::str(truthy(restarted) ? " (daemon was restarted)"
                                                                      : " (daemon will use new config on next start)")}));
                return nb::bool_(true);
            }
            say("error", fcat({nb::str("Failed to update build service configuration: "), reply_error(response)}));
            return nb::bool_(false);
        },
        [&](nb::python_error &e) -> nb::object {
            say("error", fcat({nb::str("Error communicating with internal build server "), url, nb::str(" "),
                               to_str(e.value())}),
                true);
            return nb::bool_(false);
        });
}

}  // namespace boxkit
