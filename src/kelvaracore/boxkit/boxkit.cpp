// The class Boxkit (process-wide build state, logger and static members) and
// the facade `containers`; the helpers its members share.
#include "common.hpp"

namespace boxkit {

// The build thread, the tail thread and build_image pass stop_tailing, building and
// build_error_msg to each other as attributes of the class returned here, so every writer must go
// through it for the others to see the change.
nb::object cls() { return kvr::g("Boxkit"); }

// Callers pass exc_info as true only while handling a caught error.
void say(const char *level, nb::handle msg, bool exc_info) { kvr::log(cls().attr("logger"), level, msg, exc_info); }

// For messages only: file operations keep the full path. The call goes through the class
// attribute, not straight to kvr::shorten_home, so a replaced static method is honoured.
nb::object friendly(nb::handle path) { return cls().attr("_to_user_friendly_dir")(path); }

// Both build_image and update_build_config call this before they send anything to the service. It
// is declared noreturn, so it must leave by raising on every path.
void raise_no_build_folder() {
    kvr::raise_obj(PyExc_SystemError,
                   fcat({nb::str("This code must run on a Kelvara AI Worker with container image building features. "
                                 "Please start a new worker with the image_config.builder=True param value in the "
                                 "WorkerConfig setting.Error detail: "),
                         friendly(kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_DIR")), nb::str(" is missing.")}));
}

// Callers use this once the status is not below 400. A body of {"error": "busy"} gives "busy",
// {"message": "x"} gives "Unknown error", and an empty body gives the fixed text below.
nb::object reply_error(nb::handle response) {
    nb::object text = response.attr("text");
    nb::object data;
    // Checked before parsing, because json.loads fails on an empty text and the caller would see a
    // parse error instead of the plain reason.
    if (!truthy(text)) {
        nb::dict d;
        d["error"] = "Empty response from server";
        data = d;
    } else {
        // A parse failure becomes a dict of the same shape as a real reply, so the single lookup
        // at the end serves all three cases.
        data = kvr::try_except([&]() -> nb::object { return kvr::g("json").attr("loads")(text); },
                               [&](nb::python_error &e) -> nb::object {
                                   nb::dict d;
                                   d["error"] = fcat({nb::str("Failed to parse JSON from server response. "),
                                                      to_str(e.value()), nb::str("\nServer Response: "), text});
                                   return d;
                               });
    }
    // For a body such as [] the missing get raises AttributeError; both callers run this inside
    // kvr::try_except, which logs the error and counts the call as failed.
    return data.attr("get")("error", "Unknown error");  // a reply that is no object raises here
}

void add_boxkit(kvr::Module &m) {
    kvr::ClassBuilder b(m, "Boxkit");
    b.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CONTAINERS")));
    // build_image clears this before it starts the tail thread, which checks it before each read;
    // it is set again after the build thread has ended and a short grace has passed.
    b.attr("stop_tailing", nb::bool_(false));
    // True while the build thread's request is running; build_image refuses a second build as long
    // as it is set.
    b.attr("building", nb::bool_(false));
    // Empty means success: build_image reads it after joining the build thread and returns False
    // for any other text.
    b.attr("build_error_msg", nb::str(""));
    b.def_static("_to_user_friendly_dir", "(path: str) -> str", [](nb::handle path) { return kvr::shorten_home(path); },
                 "`path` with the user's home folder at its start shown as '~'.");
    // build_image looks up this name and _build_container_image on the class as thread targets, so
    // renaming either means changing it there too.
    b.def_static("_tail_log_file", "()", tail_log_file,
                 "The tail thread: print the build log until Boxkit.stop_tailing is set.");
    b.def_static("_save_registry_credentials", "(registry_credentials: list[tuple[str, str, str]])",
                 save_registry_credentials,
                 "Merge (registry, user name, token) logins into the build service's registry credentials file.");
    b.def_static("_build_container_image", "(build_command)", build_container_image,
                 "The build thread: send the build command to the build service and record the outcome.");
    // name and tag have no default, so a caller with a custom command must still pass them, for
    // instance as None.
    b.def_static(
        "build_image",
        "(name: str | None, tag: str | None, push_image: bool = True, build_args: dict | None = None, "
        "registry_credentials: list[tuple[str, str, str]] | None = None, insecure_registry: bool = False, "
        "additional_build_params: str | None = None, custom_build_command: str | None = None) -> bool",
        build_image,
        "Build a container image from the Dockerfile of the build folder and optionally push it.\n\n"
        "Only one image build can be active at a time on a worker. The build log is written to build.log in\n"
        "the build folder and printed while the build runs.\n\n"
        "Args:\n"
        "    name: image name, registry host included (required unless custom_build_command is given).\n"
        "    tag: image tag (required unless custom_build_command is given).\n"
        "    push_image: push the image to its registry after the build.\n"
        "    build_args: Dockerfile build arguments, name to value.\n"
        "    registry_credentials: (registry address, user name, token) logins saved for the build.\n"
        "    insecure_registry: reach the registry over plain HTTP.\n"
        "    additional_build_params: further build options, passed as they are.\n"
        "    custom_build_command: a whole build command sent instead of the composed one.\n\n"
        "Returns:\n"
        "    True when the build ended without an error, False otherwise.");
    // A config_content other than None wins and the registries are then not sent. Otherwise a list
    // is joined, so ["a:5000", "b"] goes out as "a:5000,b".
    b.def_static("update_build_config", "(config_content: str = None, insecure_registries: str | list | None = None) "
                 "-> bool",
                 update_build_config,
                 "Send a new configuration to the build service: the whole daemon configuration text, or the\n"
                 "registries to reach over plain HTTP (a comma-separated text or a list). True when accepted.");
    nb::object boxkit = b.finish();

    kvr::ClassBuilder c = kvr::facade(
        m, "containers",
        "Provides easy access to container-related functionality within the Kelvara AI platform.\n\n"
        "Features:\n"
        "    - ImageConfig: a validated record of credentials, pull policies and builder parameters for\n"
        "      container images in Kubernetes.\n"
        "    - build_image: build container images and optionally push them, for custom images in private\n"
        "      registries or automated delivery pipelines.\n"
        "    - update_build_config: change the build service configuration at run time, such as adding\n"
        "      insecure registries, without restarting the worker.\n\n"
        "Use cases:\n"
        "    - private registry access\n"
        "    - building custom images\n"
        "    - run-time configuration\n"
        "    - advanced builds with extra build arguments or a custom command\n");
    // Read from the finished class, so this must follow b.finish(); being static, the function
    // needs no Boxkit instance when called through the facade.
    c.attr("build_image", boxkit.attr("build_image"));
    c.attr("update_build_config", boxkit.attr("update_build_config"));
    c.finish();
}

}  // namespace boxkit
