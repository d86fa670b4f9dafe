// Error report helpers (Err): the exception being handled as text, and error
// and warning lines on the standard error stream.
#include "records.hpp"
#include "common.hpp"

namespace baseglyphs {

namespace {

// traceback.format_exc() of the calling thread, looked up at each call.
nb::str format_exc() {
    static kvr::Lazy traceback("traceback", nullptr);
    return to_str(traceback.attr("format_exc")());
}

nb::object could_not(nb::python_error &e) {
    return kvr::fcat({nb::str("Could not receive error details. "), e.value()});
}

nb::object get_err_traceback() {
    return kvr::try_except([]() -> nb::object { return format_exc(); }, could_not);
}

nb::object get_ex_details(nb::handle ex) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::str head("");
            if (!ex.is_none()) head = kvr::fcat({ex.attr("__class__").attr("__name__"), nb::str(": "), ex});
            return kvr::fcat({head, nb::str("\n"), format_exc()});
        },
        could_not);
}

void print_err(nb::handle msg, nb::handle e) {
    // Any failure of the report itself falls back to a plain line on stdout.
    kvr::try_except(
        PyExc_Exception,
        [&]() {
            if (e.is_none())
                print_to("stderr", {nb::str("Error: "), msg});
            else
                print_to("stderr", {kvr::fcat({nb::str("Error: "), to_str(msg), nb::str("\n"),
                                         to_str(kvr::g("Err").attr("get_err_traceback")())})});
        },
        [&](nb::python_error &) { print_to("stdout", {msg, e}); });
}

void print_warning(nb::handle msg) { print_to("stderr", {msg}); }

}  // namespace

void add_err(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Err");
    c.doc(nullptr);
    c.def_static("get_err_traceback", "()", get_err_traceback);
    c.def_static("get_ex_details", "(ex)", get_ex_details);
    c.def_static("print_err", "(m, e=None)", print_err);
    c.def_static("print_warning", "(m)", print_warning);
    c.finish();
}

}  // namespace baseglyphs
