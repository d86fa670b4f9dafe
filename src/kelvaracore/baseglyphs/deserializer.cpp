// The saved-record reader (KvrDeserializer): record classes rebuild themselves
// from their saved dictionaries one property at a time. Reading never fails:
// every problem becomes a warning or an error record on the core logger and
// the property keeps the value its constructor gave it.
#include "records.hpp"
#include "common.hpp"

namespace baseglyphs {

namespace {

// Log `msg` on the core logger at `level`; if logging is not available or
// fails, print the message alone on stderr.
void report(const char *level, nb::handle msg, nb::handle exc_info) {
    kvr::try_except(
        PyExc_Exception,
        [&]() {
            nb::object get_logger = import_from("kelvaracore.chronwarden", "get_logger");
            nb::object log = import_from("kelvaracore.chronwarden", "Log");
            nb::object logger = get_logger(log.attr("CORE"));
            nb::object fn = logger.attr(level);
            nb::dict kw;
            kw["exc_info"] = exc_info;
            kvr::take(PyObject_Call(fn.ptr(), nb::make_tuple(msg).ptr(), kw.ptr()));
        },
        [&](nb::python_error &) { print_to("stderr", {msg}); });
}

struct Reporter {
    nb::object cls;  // KvrDeserializer, so overridden reporters are honoured
    void warning(nb::handle msg) const { cls.attr("report_warning")(msg); }
    void error(nb::handle msg, bool exc_info) const {
        cls.attr("report_error")(msg, nb::arg("exc_info") = nb::bool_(exc_info));
    }
};

// Only a missing attribute means "no name"; any other error goes to the
// caller's catch-all like every other failure of the read.
nb::object class_name_or_unknown(nb::handle cls) {
    nb::handle key = KVR_S("__name__");
    return has_attr(cls, key) ? nb::object(cls.attr(key)) : nb::object(nb::str("Unknown"));
}

void deserialize(const Reporter &rep, nb::handle obj, nb::handle saved, nb::handle name,
                 nb::handle child_class, nb::handle is_list_arg, nb::handle enum_class,
                 nb::handle is_date) {
    if (saved.is_none()) {
        rep.warning(nb::str("Potential deserialization issue: serialized_dict is none"));
        return;
    }
    if (!contains(saved, name)) {
        rep.warning(kvr::fcat({nb::str("Potential deserialization issue: "), name,
                         nb::str(" is not in serialized_dict\nAre you using a newer version of the App to load .kvr file?")}));
        return;
    }
    if (saved[name].is_none()) return;
    if (!has_attr(obj, name)) {
        rep.warning(kvr::fcat({nb::str("Potential deserialization issue: Cannot find "), name, nb::str(" in "),
                         obj.attr("__class__").attr("__name__"),
                         nb::str("\nAre you using an older App version to load a newer .kvr file?")}));
        return;
    }
    bool is_list = truthy(is_list_arg);
    if (!child_class.is_none()) {
        kvr::check(enum_class.is_none(), "Cannot use both child_class and enum_class");
        if (!has_attr(child_class, nb::str("create_from_dict"))) {
            rep.error(kvr::fcat({nb::str("Deserialization failed for "), class_name_or_unknown(child_class),
                           nb::str(" since it did not implement create_from_dict")}),
                      false);
            return;
        }
    }
    if (!enum_class.is_none()) {
        kvr::check(child_class.is_none(), "Cannot use both child_class and enum_class");
        if (is_list) {
            rep.error(nb::str("Enum lists are not implemented"), false);
            return;
        }
        if (!has_attr(enum_class, nb::str("from_value"))) {
            rep.error(kvr::fcat({nb::str("Deserialization failed for "), class_name_or_unknown(enum_class),
                           nb::str(" enum since it did not implement from_value")}),
                      false);
            return;
        }
    }
    nb::object value = saved[name];
    if (is_list) {
        // Build the whole list first: a failing item leaves the old value.
        nb::list items;
        nb::object it = kvr::take(PyObject_GetIter(value.ptr()));
        // NULL without an error is the end of the items.
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            items.append(child_class.is_none() ? item : child_class.attr("create_from_dict")(item));
        }
        kvr::throw_if_error();
        nb::setattr(obj, name, items);
        return;
    }
    if (!child_class.is_none()) {
        nb::setattr(obj, name, child_class.attr("create_from_dict")(value));
    } else if (!enum_class.is_none()) {
        nb::setattr(obj, name, enum_class.attr("from_value")(value));
    } else if (truthy(is_date)) {
        nb::object parse = import_from("kelvaracore.util", "KVRDateUtil").attr("parse");
        nb::object when = parse(value);
        if (!when.is_none())
            nb::setattr(obj, name, when);
        else
            rep.error(kvr::fcat({nb::str("Couldn't convert date value : "), value}), false);
    } else {
        nb::setattr(obj, name, value);
    }
}

void report_error(nb::handle msg, nb::handle exc_info) { report("error", msg, exc_info); }
void report_warning(nb::handle msg, nb::handle exc_info) { report("warning", msg, exc_info); }

void deserialize_property(const kvr::Call &c) {
    Reporter rep{kvr::g("KvrDeserializer")};
    nb::handle name = c[2];
    // Anything that goes wrong is reported with its traceback, never raised.
    kvr::try_except(
        PyExc_Exception, [&]() { deserialize(rep, c[0], c[1], name, c[3], c[4], c[5], c[6]); },
        [&](nb::python_error &) { rep.error(kvr::fcat({nb::str("Could deserialize "), name}), true); });
}

}  // namespace

void add_deserializer(kvr::Module &m) {
    kvr::ClassBuilder c(m, "KvrDeserializer");
    c.doc(nullptr);
    c.def_static("report_error", "(msg: str, exc_info=True)", report_error);
    c.def_static("report_warning", "(msg: str, exc_info=False)", report_warning);
    c.def_static("deserialize",
                 "(new_instance, serialized_dict: dict | None, property_name: str, child_class=None, "
                 "is_list=False, enum_class=None, is_date=False, *args, **kwargs)",
                 deserialize_property);
    c.finish();
}

}  // namespace baseglyphs
