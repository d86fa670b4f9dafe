// Regular expressions of the interpreter's `re` module, matched with a time
// limit.
//
// Once `re` runs, nothing stops it: a pattern that backtracks without end
// (nested repeats such as "(a+)+$") would hold the process. Every place that
// matches a user's pattern over a column does it here, with one bound.
//
// A pattern that `re` compiled is written anew as a pattern of the `regex`
// package, whose matcher takes a time-out, from `re`'s own parse of it. Each
// construct keeps its meaning (groups and their numbers and names,
// alternation order, greedy, lazy and possessive repeats, atomic groups,
// look-arounds, backreferences, conditionals), and no construct is left to
// the package's own Unicode rules: every single-character test that depends
// on them (a literal or class under IGNORECASE, \w \s \d and their opposites,
// with or without ASCII) becomes the explicit set of the characters that `re`
// itself accepts there, found by running `re` over all code points once; a
// word boundary becomes look-arounds over `re`'s word set; "^", "$", "." keep
// the `re` meaning of their flags. Replacement templates are parsed by `re`
// and written as plain text and group numbers. So the results are those of
// `re`. What has no such form (a backreference under IGNORECASE, which `re`
// compares by lower case; a bytes pattern; a callable replacement) runs on
// `re` itself, without the bound.
//
// Not included by kvr.hpp: `#include <kvr/bounded_regex.hpp>` where needed.
#pragma once

#include "util.hpp"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace kvr::rx {

// How much processor time one bounded run (one evaluation over a column)
// may use. The bound is processor time, not wall time: the `regex` package
// measures its `timeout` with the C library's clock(), the processor time of
// the whole process, and that time-out is the only thing that stops a call
// once it runs. The check between calls reads the same clock, so one bound
// holds throughout. On a busy machine it takes longer in wall time (a core
// shared with five busy processes makes 5 seconds of it about 30), and other
// busy threads of the process make it shorter.
constexpr double kSeconds = 5.0;

// The processor time of the process, in seconds, on the package's clock.
inline double processor_seconds() { return (double)std::clock() / CLOCKS_PER_SEC; }

inline std::string timeout_message(const std::string &what) {
    return what + ": the regular expression ran for more than " + std::to_string((int)kSeconds) +
           " seconds of processor time and was stopped";
}

// TimeoutError naming `what`, caused by the error in flight when there is one.
[[noreturn]] void raise_timeout(const std::string &what);

namespace detail {

inline nb::object own_ref(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// re's parser and compiler (private modules of the interpreter, named
// differently before 3.11).
nb::object re_private_module(const char *module, const char *before_3_11);

nb::handle re_module(bool compiler);

// One text holding every code point in order: character i is chr(i).
nb::handle all_code_points();

std::string hex(unsigned long v, int digits);

// One code point as the `regex` package reads it anywhere in a pattern.
std::string esc(unsigned long c);

using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;

std::string class_text(const Ranges &r, bool negate = false);

// a minus b, both sorted lists of disjoint ranges.
Ranges minus(const Ranges &a, const Ranges &b);

// The part of r within [lo, hi].
Ranges clip(const Ranges &r, unsigned long lo, unsigned long hi);

// The code points a class of the `regex` package accepts (its own Unicode
// tables), found once per process by running it over every code point.
const Ranges &package_ranges(const std::string &cls);

// A large set of characters in a form the package tests quickly: its ASCII
// part as a class, the rest as one of the package's property classes that
// comes closest (the two Unicode tables differ in age), corrected by what it
// has too many and too few. Small sets are plain classes.
std::string set_text(const Ranges &r);

inline std::string name_of(nb::handle op) { return utf8(op.attr("name")); }

inline long long as_ll(nb::handle v) { return nb::cast<long long>(v); }

// seq[i] of a node of re's parse (tuples and lists).
inline nb::object at(nb::handle seq, Py_ssize_t i) { return own_ref(PySequence_GetItem(seq.ptr(), i)); }

class Translator {
public:
    Translator(nb::handle re_pattern);

    // The `regex` pattern text of a parsed pattern; false when some construct
    // has no exact form there.
    bool run(nb::handle parsed, long long flags, std::string &out) {
        ok_ = true;
        out = seq(parsed, flags);
        return ok_;
    }

private:
    nb::object groupindex_;
    long long I_ = 0, M_ = 0, S_ = 0, A_ = 0, U_ = 0, maxrepeat_ = 0;
    bool ok_ = true;

    // The characters that `re` accepts for one single-character node under
    // `flags`, as ranges: `re` runs the node, repeated, over every code point.
    Ranges accepted(nb::handle node, long long flags);

    std::string word_set(long long flags);

    std::string seq(nb::handle sub, long long flags);

    std::string group(nb::handle sub, long long flags) { return "(?:" + seq(sub, flags) + ")"; }

    std::string node(nb::handle item, long long flags);
};

// The `regex` twin of a compiled `re` pattern (cached), or None when it has
// none.
nb::object twin(nb::handle re_pattern);

}  // namespace detail

// A pattern `re` compiled, run with one deadline of processor time shared by
// all its calls; past it a call raises TimeoutError naming `what`. Without a `regex` twin
// the calls run on `re` itself.
class Matcher {
public:
    Matcher(nb::handle re_pattern, std::string what)
        : re_(nb::borrow(re_pattern)), rx_(detail::twin(re_pattern)), what_(std::move(what)),
          deadline_(processor_seconds() + kSeconds) {}

    bool bounded() const { return !rx_.is_none(); }
    const nb::object &re_pattern() const { return re_; }

    nb::object search(nb::handle s) const { return call("search", {s.ptr()}); }
    nb::object match(nb::handle s) const { return call("match", {s.ptr()}); }
    nb::object fullmatch(nb::handle s) const { return call("fullmatch", {s.ptr()}); }
    nb::object findall(nb::handle s) const { return call("findall", {s.ptr()}); }
    nb::object split(nb::handle s, nb::handle maxsplit) const { return call("split", {s.ptr(), maxsplit.ptr()}); }
    // `repl` as template() gave it.
    nb::object sub(nb::handle repl, nb::handle s, nb::handle count) const {
        return call("sub", {repl.ptr(), s.ptr(), count.ptr()});
    }

    // The replacement to hand to sub(): `re`'s reading of a template text
    // (its errors too), written for the `regex` package as plain text and
    // group numbers. A callable replacement would see match objects of the
    // package, so with one the matcher runs on `re` itself.
    nb::object replacement(nb::handle repl);

private:
    nb::object re_, rx_;
    std::string what_;
    double deadline_;  // on processor_seconds()

    nb::object call(const char *method, std::initializer_list<PyObject *> args) const;
};

// --- the pandas text accessor ---------------------------------------------------

// The array behind a pandas text accessor when its element map can be driven
// with our own function (object and python-storage string columns,
// categoricals); invalid for Arrow-backed arrays, whose pandas methods do not
// use the `re` engine.
nb::object mappable_array(nb::handle acc);

// The accessor's refusal of columns of bytes: TypeError "Cannot use
// .str.<method> with values of inferred dtype '<dtype>'."
void forbid_bytes(nb::handle acc, const char *method);

}  // namespace kvr::rx
