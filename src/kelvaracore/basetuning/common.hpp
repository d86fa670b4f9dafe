// Helpers shared by the configuration classes: standard-library handles,
// typed properties, and the text rules of the INI store. Module globals (the
// import table in module.cpp) are read with kvr::g at each call; lines are
// logged with kvr::log through the instance's class logger (`self.logger`).
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace basetuning {

// Standard library.
nb::object os();
nb::object builtins();
nb::object truthy_obj(bool b);  // True / False

using namespace kvr::py;

// The INI store interpolates '%': store text values with every '%' doubled so
// that any reader of the file gets the value back verbatim. Anything but text
// is refused the way the parser refuses it, before anything changes.
// `read_from_file`: the text was read from a configuration file (a default
// value), so the file can carry it: a multi-line value is written back as
// continuation lines.
nb::object escape_value(nb::handle value, bool read_from_file = false);
// Refuse (ValueError, before anything changes) a text the file cannot carry:
// one with a line break, or one UTF-8 cannot encode. `what` names it in the
// message ("Values", "Names").
void check_storable(nb::handle text, const char *what);
void store_text(nb::handle config, nb::handle section, nb::handle key, nb::handle value,
                bool read_from_file = false);
// Add the section when the parser lacks it.
void ensure_section(nb::handle config, nb::handle section);

// `self._get(section, key, key_type, *validators)`.
nb::object get_value(nb::handle self, const char *section, const char *key, nb::handle key_type,
                     nb::handle validators = nb::handle());

// A setter's save through `self._save_value(section, key, value)`: a value
// equal to the one read is written too, since another process may have saved
// another one meanwhile.
inline void set_saved(nb::handle self, const char *section, const char *key, nb::handle value) {
    nb::borrow(self).attr("_save_value")(section, key, value);
}

// A property of `cls` whose getter and setter carry declared types.
template <typename G, typename S>
void typed_property(kvr::Module &mod, kvr::ClassBuilder &cls, const std::string &name,
                    const char *get_ann, const char *set_ann, G &&getter, S &&setter,
                    const char *doc = nullptr) {
    std::string qual = cls.qualname() + "." + name;
    std::string modname = mod.name();
    kvr::FnOpts o;
    o.qualname = qual.c_str();
    o.module = modname.c_str();
    o.doc = doc;
    nb::object g = kvr::function(name, std::string("(self) -> ") + get_ann, std::forward<G>(getter),
                                 mod.globals(), o);
    kvr::FnOpts so = o;
    so.doc = nullptr;
    nb::object s = kvr::function(name, std::string("(self, value: ") + set_ann + ")",
                                 std::forward<S>(setter), mod.globals(), so);
    cls.attr(name, kvr::ClassBuilder::builtin("property")(g, s, nb::none(),
                                                          doc ? nb::object(nb::str(doc)) : nb::none()));
}

}  // namespace basetuning
