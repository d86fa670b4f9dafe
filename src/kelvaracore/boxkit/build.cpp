// Image builds: the build command composed from the caller's values (or the
// caller's own command), sent to the build service on a build thread, while
// a tail thread prints the build log the service writes.
//
// Names, tags and build arguments are pasted into one command line that the
// service splits by shell-word rules, so values that could end their quotes
// or start another option are refused before anything is sent. The extra
// build options and a custom command stay raw: they are the caller's own
// command text.
#include "common.hpp"

#include <cstring>
#include <string>

namespace boxkit {

namespace {

constexpr double CONNECT_TIMEOUT_SEC = 10.0;  // the build itself has no time-out
constexpr double TAIL_POLL_SEC = 0.1;
constexpr double TAIL_GRACE_SEC = 1.0;

// Builds started in this process; a stopper thread (see stop_tail_later)
// ends only the tail of its own build. Read and written under the GIL.
long build_generation = 0;

bool ascii_alnum(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// `text` (its text form) holds only ASCII letters, digits and `extra`.
bool only(nb::handle text, const char *extra) {
    std::string s = nb::cast<std::string>(to_str(text));
    for (unsigned char ch : s)
        if (!ascii_alnum(ch) && !std::strchr(extra, ch)) return false;
    return true;
}

void check_word(nb::handle value, const char *what, const char *extra) {
    if (!only(value, extra))
        kvr::raise_obj(PyExc_ValueError, fcat({nb::str(what), nb::str(" "), nb::repr(value),
                                               nb::str(" may only hold letters, digits and '"), nb::str(extra),
                                               nb::str("'")}));
}

// A build argument's value goes between double quotes: nothing in it may end
// the quotes, escape, expand or start a new line. The value is not shown
// (build arguments often carry tokens).
void check_value(nb::handle key, nb::handle value) {
    std::string s = nb::cast<std::string>(to_str(value));
    if (s.find_first_of("\"\\$`\n\r") != std::string::npos)
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("The value of build argument "), key,
                             nb::str(" holds a double quote, backslash, '$', backquote or line break, which the "
                                     "build command cannot carry")}));
}

nb::object compose(nb::handle name, nb::handle tag, nb::handle push_image, nb::handle build_args,
                   nb::handle insecure_registry, nb::handle additional_build_params) {
    check_word(name, "Image name", "._-/:");
    check_word(tag, "Image tag", "._-");
    nb::object args = nb::str("");
    if (truthy(build_args)) {
        for (nb::handle item : nb::borrow(build_args).attr("items")()) {
            nb::object key = item[0], value = item[1];
            check_word(key, "Build argument name", "_-.");
            check_value(key, value);
            args = fcat({args, nb::str(" --opt build-arg:"), key, nb::str("=\""), value, nb::str("\" ")});
        }
    }
    nb::object output = fcat({nb::str("name="), name, nb::str(":"), tag});
    if (truthy(push_image)) output = fcat({output, nb::str(",push=true")});
    if (truthy(insecure_registry)) output = fcat({output, nb::str(",registry.insecure=true")});
    nb::object extra = truthy(additional_build_params) ? nb::borrow(additional_build_params)
                                                         : nb::object(nb::str(""));
    return fcat({nb::str(" build  --frontend dockerfile.v0  --local context=.  --local dockerfile=.  "), args,
                 nb::str("  --output type=image,"), output, nb::str("  "), extra, nb::str("  --progress=plain ")});
}

void empty_log(nb::handle log_path) {
    static kvr::Lazy open("io", "open");
    nb::object f = open(log_path, "wt");
    kvr::AtExit closer(f, "close");
    f.attr("write")("");
    f.attr("close")();
}

// The body of the stopper thread: once the build thread has ended and the
// grace has passed, the tail of this build stops (unless a newer build has
// started meanwhile, whose tail it is then).
void stop_tail(nb::handle build_thread, long generation) {
    kvr::try_except([&]() { build_thread.attr("join")(); }, [](nb::python_error &) {});
    kvr::sleep_hook(TAIL_GRACE_SEC);
    if (generation == build_generation) cls().attr("stop_tailing") = true;
}

// The caller stopped waiting (an interrupt in a notebook): the tail still
// ends once the build has, on a daemon thread of its own.
void stop_tail_later(nb::handle build_thread, long generation) {
    nb::object target = kvr::function("_stop_tail", "(build_thread, generation)", stop_tail);
    kvr::start_thread(target, nb::make_tuple(build_thread, generation));
}

nb::object thread(nb::handle target, nb::handle args) {
    return kvr::g("threading").attr("Thread")(nb::arg("target") = target, nb::arg("args") = args,
                                             nb::arg("daemon") = true);
}

}  // namespace

void tail_log_file() {
    static kvr::Lazy open("io", "open");
    nb::object log_path = kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_LOG_FILE_PATH");
    kvr::try_except(
        [&]() {
            nb::object f = open(log_path, "rt", nb::arg("encoding") = "utf-8", nb::arg("errors") = "replace");
            // Closed by hand on the interpreter's errors only: a daemon thread
            // ended at interpreter exit unwinds without the GIL and must not
            // call into the interpreter on its way out.
            try {
                while (!truthy(cls().attr("stop_tailing"))) {
                    nb::object line = f.attr("readline")();
                    if (truthy(line))
                        kvr::print_to("stdout", line.attr("rstrip")("\n"));
                    else
                        kvr::sleep_hook(TAIL_POLL_SEC);
                }
            } catch (nb::python_error &) {
                kvr::call_quietly(f, "close");
                throw;
            }
            f.attr("close")();
        },
        [&](nb::python_error &e) {
            say("error", fcat({nb::str("Could not tail log file "), log_path, nb::str(" "), to_str(e.value())}),
                true);
        });
}

void build_container_image(nb::handle build_command) {
    nb::object url = fcat({kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_INTERNAL_ADDR"), nb::str("/build")});
    auto request = [&]() {
        say("info", fcat({nb::str("Streaming logs from "),
                          friendly(kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_LOG_FILE_PATH"))}));
        say("info", nb::str(">>>> Starting to build container image >>>>"));
        nb::object requests = kvr::g("requests");
        cls().attr("building") = true;
        nb::dict body;
        body["build_command"] = build_command;
        nb::dict kwargs;
        kwargs["json"] = body;
        // A build takes as long as it takes: no read time-out, so no
        // deadline; the reply's body is still read within the reply limits.
        kwargs["timeout"] = nb::make_tuple(CONNECT_TIMEOUT_SEC, nb::none());
        nb::object response = kvr::bounded_request({"The build call"}, requests, "post", url, kwargs);
        nb::object status = response.attr("status_code");
        bool ok = kvr::checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_LT)) == 1;
        cls().attr("build_error_msg") = ok ? nb::object(nb::str("")) : reply_error(response);
    };
    try {
        kvr::try_except(request, [&](nb::python_error &e) {
            nb::object text = to_str(e.value());
            say("error", fcat({nb::str("Error communicating with internal build server "), url, nb::str(" "), text}),
                true);
            cls().attr("build_error_msg") = text;
        });
    } catch (nb::python_error &) {  // an error outside the Exception family (SystemExit)
        kvr::try_except([]() { cls().attr("building") = false; }, [](nb::python_error &) {});
        throw;
    }
    cls().attr("building") = false;
}

nb::object build_image(nb::handle name, nb::handle tag, nb::handle push_image, nb::handle build_args,
                       nb::handle registry_credentials, nb::handle insecure_registry,
                       nb::handle additional_build_params, nb::handle custom_build_command) {
    nb::object boxkit = cls();
    nb::object log_path = kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_LOG_FILE_PATH");
    if (truthy(boxkit.attr("building")))
        kvr::raise_obj(
            PyExc_SystemError,
            fcat({nb::str("Already building a container image, please wait until it is completed. You can view the "
                          "build progress by checking "),
                  friendly(log_path),
                  nb::str(". If the build process is taking too long, or appears stuck, consider restarting the "
                          "Worker for a fresh build. Note: Restarting this process (or kernel) would remove the "
                          "error, but if the internal build server is still occupied, your new request would end up "
                          "waiting in the queue. You would still have to wait for the previous build task to "
                          "complete.")}));
    if (!kvr::path_exists(kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_DIR"))) raise_no_build_folder();
    nb::object dockerfile = kvr::g("Baseglyphs").attr("CONTAINER_BUILDER_DOCKER_FILE_PATH");
    if (!kvr::path_exists(dockerfile))
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({nb::str("Could not locate Dockerfile to build container image. Please create "),
                             friendly(dockerfile), nb::str(" and try again.")}));
    if (truthy(registry_credentials)) boxkit.attr("_save_registry_credentials")(registry_credentials);

    nb::object command;
    if (truthy(custom_build_command)) {
        command = nb::borrow(custom_build_command);
        say("info", fcat({nb::str("Using custom build command: "), command}));
    } else {
        if (!truthy(name)) kvr::raise(PyExc_ValueError, "No image name parameter provided");
        if (!truthy(tag)) kvr::raise(PyExc_ValueError, "No image tag parameter provided");
        command = compose(name, tag, push_image, build_args, insecure_registry, additional_build_params);
    }

    empty_log(log_path);
    kvr::import_for_requests();  // the build thread's request
    nb::object builder = thread(boxkit.attr("_build_container_image"), nb::make_tuple(command));
    boxkit.attr("stop_tailing") = false;
    nb::object tail = thread(boxkit.attr("_tail_log_file"), nb::tuple());
    long generation = ++build_generation;
    try {
        tail.attr("start")();
        builder.attr("start")();
        builder.attr("join")();
        kvr::sleep_hook(TAIL_GRACE_SEC);  // the last lines the service wrote
        boxkit.attr("stop_tailing") = true;
        tail.attr("join")();
    } catch (nb::python_error &) {
        kvr::try_except([&]() { stop_tail_later(builder, generation); }, [](nb::python_error &) {});
        throw;
    }

    nb::object error = boxkit.attr("build_error_msg");
    if (truthy(error)) {
        say("error", fcat({nb::str("<<<< "), error, nb::str(" <<<<")}));
        return nb::bool_(false);
    }
    say("info", nb::str("<<<< Completed building container image <<<<"));
    return nb::bool_(true);
}

}  // namespace boxkit
