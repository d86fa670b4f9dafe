// The standard-library handles and the text rules of the INI store.
#include "common.hpp"

namespace basetuning {

nb::object os() {
    static kvr::Lazy m("os", nullptr);
    return nb::borrow(m.get());
}
nb::object builtins() {
    static kvr::Lazy m("builtins", nullptr);
    return nb::borrow(m.get());
}

nb::object truthy_obj(bool b) { return nb::bool_(b); }

nb::object escape_value(nb::handle value, bool read_from_file) {
    if (!PyUnicode_Check(value.ptr())) kvr::raise(PyExc_TypeError, "option values must be strings");
    if (!read_from_file) check_storable(value, "Values");
    return nb::borrow(value).attr("replace")("%", "%%");
}

// The reader splits lines on "\r" and "\n" alone (a file opened as text
// with universal newlines); the writer would not indent a "\r" into a
// continuation, so such a value leaves a file that no longer parses. A text
// that UTF-8 cannot encode (a lone surrogate) makes every later write fail.
// The message never shows the value: it may be a password.
void check_storable(nb::handle text, const char *what) {
    nb::str t = nb::borrow<nb::str>(text);
    if (contains(t, nb::str("\n")) || contains(t, nb::str("\r")))
        kvr::raise(PyExc_ValueError, std::string(what) +
                                         " holding a line break cannot be stored in the configuration file");
    if (!PyUnicode_AsUTF8AndSize(t.ptr(), nullptr)) {
        kvr::discard_exception();  // replaced by the message below, which does not show the text
        kvr::raise(PyExc_ValueError, std::string(what) +
                                         " that UTF-8 cannot encode cannot be stored in the configuration file");
    }
}

void store_text(nb::handle config, nb::handle section, nb::handle key, nb::handle value, bool read_from_file) {
    nb::object v = escape_value(value, read_from_file);
    nb::borrow(config).attr("set")(section, key, v);
}

void ensure_section(nb::handle config, nb::handle section) {
    nb::object c = nb::borrow(config);
    if (!truthy(c.attr("has_section")(section))) c.attr("add_section")(section);
}

nb::object get_value(nb::handle self, const char *section, const char *key, nb::handle key_type,
                     nb::handle validators) {
    nb::object get = nb::borrow(self).attr("_get");
    if (!validators.is_valid() || nb::len(validators) == 0) return get(section, key, key_type);
    nb::list args;
    args.append(nb::str(section));
    args.append(nb::str(key));
    args.append(key_type);
    for (nb::handle v : validators) args.append(v);
    return kvr::take(PyObject_CallObject(get.ptr(), nb::tuple(args).ptr()));
}

}  // namespace basetuning
