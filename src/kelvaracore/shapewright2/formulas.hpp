// The formula library's shared frame.
//
// Every formula function is made once while the module loads and collected
// by name ("kvr_abs", "kvr_abs_fast") in a Formulas table; the class body
// of ShapewrightC2 is then laid out from the catalogue (catalogue.cpp): each
// record, then its row-wise function, then its vectorised one, and finally
// the column helpers. A category file only adds functions to the table.
//
// Rules for the table (checked while the module loads; a breach makes
// `import kelvaracore.shapewright2` fail with a RuntimeError naming the
// function, since it is a programming error, not a user's):
// - the name must be kvr_<name> or kvr_<name>_fast of a catalogue record
//   (<name> is the record's name in lower case); any other name is refused;
// - each name is added once.
// A record whose functions are not in the table simply has none.
#pragma once

#include <kvr/kvr.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sw2 {
namespace nb = nanobind;

class Formulas {
public:
    explicit Formulas(kvr::Module &mod) : mod_(mod) {}

    // Add one formula function. `params` is its Python parameter list with
    // annotations and defaults, e.g.
    //   f.def("kvr_abs", "(n: Union[int, float]) -> Union[int, float]", body);
    //   f.def("kvr_abs_fast", "(engine, row_count, n)", body);
    // Annotations are never evaluated: `n: Union[int, float]` gives the text
    // "Union[int, float]" (a quoted annotation, `n: 'int'`, gives "int" too).
    // Defaults are evaluated in the module namespace.
    template <typename F>
    void def(const std::string &name, const std::string &params, F &&body) {
        if (fns_.count(name))
            kvr::raise(PyExc_RuntimeError, "formula function " + name + " is defined twice");
        kvr::FnOpts o;
        std::string q = "ShapewrightC2." + name;
        o.qualname = q.c_str();
        nb::object fn = kvr::function(name, params, std::forward<F>(body), mod_.globals(), o);
        unquote_annotations(fn);
        fns_[name] = fn;
    }

    bool has(const std::string &name) const { return fns_.count(name) != 0; }
    // The function of that name, or an invalid object when none was added.
    nb::object get(const std::string &name) const {
        auto it = fns_.find(name);
        return it == fns_.end() ? nb::object() : it->second;
    }
    const std::map<std::string, nb::object> &all() const { return fns_; }
    kvr::Module &module() { return mod_; }

private:
    // The parameter list is compiled with postponed annotations, which keep
    // a quoted annotation's quotes in its text; drop them so that both
    // spellings give the same text.
    static void unquote_annotations(nb::handle fn) {
        nb::object ann = fn.attr("__annotations__");
        if (!PyDict_Check(ann.ptr())) return;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        std::vector<std::pair<nb::object, nb::object>> fixed;
        while (PyDict_Next(ann.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(value)) continue;
            std::string t = kvr::utf8(value);
            if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0] &&
                t.find(t[0], 1) == t.size() - 1)
                fixed.emplace_back(nb::borrow(key), kvr::from_utf8(t.substr(1, t.size() - 2)));
        }
        for (auto &kv : fixed)
            kvr::checked(PyDict_SetItem(ann.ptr(), kv.first.ptr(), kv.second.ptr()));
    }

    kvr::Module &mod_;
    std::map<std::string, nb::object> fns_;
};

// Category files: each adds the row-wise and vectorised functions of its
// formulas to the table.
void add_math(Formulas &f);
void add_text(Formulas &f);
void add_logic(Formulas &f);
void add_datetime(Formulas &f);
void add_statistics(Formulas &f);

// Frame (frame.cpp): pandas.Series and its `dtype` property, taken by the
// first column lookup (pandas is not imported when the module loads), and
// the class itself built from the catalogue and the table.
void remember_series_type();
void build_class(kvr::Module &mod, Formulas &f);

// Shared machinery for the vectorised forms.
// The array module for a value: cupy when the value's type comes from a
// module whose name begins "cudf" or "cupy" (numpy when importing cupy fails
// in any way), numpy otherwise.
nb::object array_module(nb::handle value);
// ShapewrightC2.get_pdx(engine), looked up on the class at call time.
nb::object get_pdx(nb::handle engine);
// ShapewrightC2.get_column(pdx, row_count, dtype, value), looked up on the
// class at call time (a subclass or patched helper is honoured).
nb::object get_column(nb::handle pdx, nb::handle row_count, const char *dtype, nb::handle value);
nb::object get_column(nb::handle pdx, nb::handle row_count, nb::handle dtype, nb::handle value);
// The class object, once built (for call-time lookups).
nb::handle shapewright_class();

// int(v), as the interpreter converts it.
// The numpy module, imported on first use.
inline nb::object numpy() {
    static kvr::Lazy np("numpy", nullptr);
    return nb::borrow(np.get());
}

}  // namespace sw2
