// The bounded regular expressions' out-of-line code (see bounded_regex.hpp).
#include "kvr/bounded_regex.hpp"

#include <cctype>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kvr::rx {

// Serves both ways a bounded call runs out of time: with a Python error already set, the pending
// error is taken over and chained as the cause; with none set, as when the time was spent before
// the call began, the TimeoutError stands alone.
void raise_timeout(const std::string &what) {
    if (PyErr_Occurred()) {
        nb::python_error cause;
        raise_from(cause, PyExc_TimeoutError, timeout_message(what));
    }
    raise(PyExc_TimeoutError, timeout_message(what));
}

namespace detail {

nb::object re_private_module(const char *module, const char *before_3_11) {
    try {
        return import(module);
    } catch (nb::python_error &e) {
        // Only a missing module leads to the older name; an error raised inside the module itself
        // goes on to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        return import(before_3_11);
    }
}

nb::handle re_module(bool compiler) {
    static Lazy parser(+[]() { return re_private_module("re._parser", "sre_parse"); });
    static Lazy comp(+[]() { return re_private_module("re._compiler", "sre_compile"); });
    return compiler ? comp.get() : parser.get();
}

// One string in which the character at index c is code point c, surrogates included, so the span
// of a match over it is directly a range of code points. The greatest code point given to
// PyUnicode_New makes every slot four bytes wide, about 4.4 million bytes in all.
nb::handle all_code_points() {
    static Lazy all(+[]() -> nb::object {
        nb::object s = own_ref(PyUnicode_New(0x110000, 0x10FFFF));
        int kind = PyUnicode_KIND(s.ptr());
        void *data = PyUnicode_DATA(s.ptr());
        for (Py_UCS4 c = 0; c < 0x110000; ++c) PyUnicode_WRITE(kind, data, c, c);
        return s;
    });
    return all.get();
}

// Fills from the right, padding with zeros: hex(0xe9, 4) is "00e9". Digits beyond the asked width
// are dropped, so the caller picks a width that holds the value.
std::string hex(unsigned long v, int digits) {
    static const char *d = "0123456789abcdef";
    std::string s((size_t)digits, '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[(size_t)i] = d[v & 15];
    return s;
}

std::string esc(unsigned long c) {
    if (c < 128 && std::isalnum((int)c)) return std::string(1, (char)c);
    if (c < 0x100) return "\\x" + hex(c, 2);
    if (c < 0x10000) return "\\u" + hex(c, 4);
    return "\\U" + hex(c, 8);
}

std::string class_text(const Ranges &r, bool negate) {
    // An empty class is not valid syntax, so nothing is written as an assertion that cannot hold,
    // and the negation of nothing as every code point.
    if (r.empty()) return negate ? "[\\x00-\\U0010ffff]" : "(?!)";
    if (!negate && r.size() == 1 && r[0].first == r[0].second) return esc(r[0].first);
    std::string s = negate ? "[^" : "[";
    for (auto &p : r) {
        s += esc(p.first);
        // Two neighbours need no dash: the ranges a-b and d-f give [abd-f].
        if (p.second != p.first) s += (p.second == p.first + 1 ? "" : "-") + esc(p.second);
    }
    return s + "]";
}

// Both lists must be sorted and without overlaps, ends inclusive; the result is the same. For
// {0-9} minus {3-4, 9-12}: 3 lies past 0, so 0-2 is kept and lo moves to 5; then 9 lies past 5, so
// 5-8 is kept, and 12 reaches the end of the range. The result is {0-2, 5-8}.
Ranges minus(const Ranges &a, const Ranges &b) {
    Ranges out;
    size_t j = 0;
    for (auto r : a) {
        unsigned long lo = r.first;
        while (j < b.size() && b[j].second < lo) ++j;
        // A second cursor is used because a range of b may reach into the next range of a; j moves
        // only past ranges that end before lo.
        size_t k = j;
        bool done = false;
        while (k < b.size() && b[k].first <= r.second) {
            if (b[k].first > lo) out.emplace_back(lo, b[k].first - 1);
            // When b covers the rest of r nothing is left over, and done keeps the tail from being
            // added below.
            if (b[k].second >= r.second) {
                done = true;
                break;
            }
            lo = b[k].second + 1;
            ++k;
        }
        if (!done) out.emplace_back(lo, r.second);
    }
    return out;
}

Ranges clip(const Ranges &r, unsigned long lo, unsigned long hi) {
    Ranges out;
    for (auto p : r) {
        unsigned long a = p.first < lo ? lo : p.first, b = p.second > hi ? hi : p.second;
        // A range wholly outside the bounds ends up with a > b and is dropped; one across a bound
        // is cut there.
        if (a <= b) out.emplace_back(a, b);
    }
    return out;
}

// Asks the regex package itself what a class matches, as its Unicode tables need not agree with
// those of re. The reference may dangle once a later call adds another class and the vector grows,
// so copy from it at once, as set_text does through clip.
const Ranges &package_ranges(const std::string &cls) {
    static std::vector<std::pair<std::string, Ranges>> known;
    for (auto &k : known)
        if (k.first == cls) return k.second;
    static Lazy finditer("regex", "finditer");
    static Lazy version0("regex", "VERSION0");
    Ranges r;
    // The repeat merges neighbouring characters into one match, so each match is one maximal run
    // and the runs come out in ascending order.
    std::string rep = "(?:" + cls + ")+";
    for (nb::handle m : finditer(nb::str(rep.c_str()), all_code_points(), nb::arg("flags") = *version0)) {
        nb::object span = m.attr("span")();
        // A span's end is exclusive while Ranges holds inclusive ends.
        r.emplace_back(nb::cast<unsigned long>(span[0]), nb::cast<unsigned long>(span[1]) - 1);
    }
    known.emplace_back(cls, std::move(r));
    return known.back().second;
}

// Writes a set as a pattern for one character, short where possible. A long set is written as the
// closest property class with corrections: if the part past ASCII has 700 ranges and a candidate
// differs by 3 extra and 2 missing ones, its cost is 5 and five ranges are written in place of
// 700.
std::string set_text(const Ranges &r) {
    constexpr size_t kSmall = 24;
    if (r.size() <= kSmall) return class_text(r);
    Ranges ascii = clip(r, 0, 0x7f), wide = clip(r, 0x80, 0x10FFFF);
    if (wide.size() <= kSmall) return class_text(r);
    static const char *const candidates[] = {"[\\p{L}\\p{N}_]", "[^\\p{L}\\p{N}_]", "\\p{Nd}", "\\P{Nd}",
                                             "\\p{L}", "\\P{L}", "[\\p{L}\\p{Nl}\\p{No}_]"};
    const char *best = nullptr;
    Ranges best_extra, best_missing;
    // Starting from the cost of the plain list means a candidate is taken only when it is strictly
    // shorter than that list.
    size_t best_cost = wide.size();
    for (const char *c : candidates) {
        Ranges has = clip(package_ranges(c), 0x80, 0x10FFFF);
        Ranges extra = minus(has, wide), missing = minus(wide, has);
        size_t cost = extra.size() + missing.size();
        if (cost < best_cost) {
            best = c;
            best_cost = cost;
            best_extra = std::move(extra);
            best_missing = std::move(missing);
        }
    }
    if (!best) return class_text(r);
    std::string s = "(?:";
    if (!ascii.empty()) s += class_text(ascii) + "|";
    // ASCII has its own alternative, and the comparison covered only code points from 0x80, so the
    // property class must be kept from matching ASCII as well.
    s += std::string("(?![\\x00-\\x7f])") + best;
    // The look-behind runs after the character is consumed and rejects those the property class
    // has but the set has not.
    if (!best_extra.empty()) s += "(?<!" + class_text(best_extra) + ")";
    if (!best_missing.empty()) s += "|" + class_text(best_missing);
    return s + ")";
}

Translator::Translator(nb::handle re_pattern) : groupindex_(re_pattern.attr("groupindex")) {
    nb::object cst;
    try {
        cst = import("re._constants");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        cst = import("sre_constants");
    }
    I_ = as_ll(cst.attr("SRE_FLAG_IGNORECASE"));
    M_ = as_ll(cst.attr("SRE_FLAG_MULTILINE"));
    S_ = as_ll(cst.attr("SRE_FLAG_DOTALL"));
    A_ = as_ll(cst.attr("SRE_FLAG_ASCII"));
    U_ = as_ll(cst.attr("SRE_FLAG_UNICODE"));
    maxrepeat_ = as_ll(cst.attr("MAXREPEAT"));
}

// Finds which characters re accepts for a one-character node by running re over every code point.
// The node is wrapped as a repeat of one or more directly in the parser's tree, so no pattern text
// has to be rebuilt. The node must consume exactly one character, or the spans would not be sets
// of characters.
Ranges Translator::accepted(nb::handle node, long long flags) {
    static Lazy kept(+[]() -> nb::object { return nb::dict(); });
    PyObject *cache = kept.get().ptr();
    long long relevant = flags & (I_ | A_ | S_ | U_);
    // A node can hold lists, which cannot be hashed, so its repr stands in for it. Flags that do
    // not change a single character's match, such as MULTILINE, are left out, so that they share
    // an entry.
    nb::object key = nb::make_tuple(nb::repr(node), relevant);
    PyObject *hit = PyDict_GetItemWithError(cache, key.ptr());
    if (!hit && PyErr_Occurred()) throw nb::python_error();
    nb::object spans;
    if (hit) {
        spans = nb::borrow(hit);
    } else {
        nb::handle parser = re_module(false);
        nb::object cst = parser.attr("MAX_REPEAT");
        nb::object state = parser.attr("State")();
        state.attr("flags") = relevant;
        nb::list one;
        one.append(node);
        nb::object inner = parser.attr("SubPattern")(state, one);
        nb::list rep;
        rep.append(nb::make_tuple(cst, nb::make_tuple(1, parser.attr("MAXREPEAT"), inner)));
        nb::object whole = parser.attr("SubPattern")(state, rep);
        nb::object compiled = re_module(true).attr("compile")(whole, relevant);
        nb::list found;
        for (nb::handle m : compiled.attr("finditer")(all_code_points())) found.append(m.attr("span")());
        spans = nb::tuple(found);
        if (PyDict_Size(cache) > 4096) PyDict_Clear(cache);
        if (PyDict_SetItem(cache, key.ptr(), spans.ptr()) < 0) throw nb::python_error();
    }
    Ranges r;
    for (nb::handle sp : spans) {
        unsigned long a = (unsigned long)as_ll(at(sp, 0)), b = (unsigned long)as_ll(at(sp, 1));
        r.emplace_back(a, b - 1);
    }
    return r;
}

// Parses \w with re's own parser and expands it to the characters re counts as word characters
// under the ASCII or Unicode flag; the boundary assertions are built from this.
std::string Translator::word_set(long long flags) {
    nb::object parsed = re_module(false).attr("parse")(nb::str("\\w"), flags & (A_ | U_));
    nb::object node = at(parsed.attr("data"), 0);
    return set_text(accepted(node, flags & (A_ | U_)));
}

std::string Translator::seq(nb::handle sub, long long flags) {
    std::string s;
    for (nb::handle item : sub.attr("data")) s += node(item, flags);
    return s;
}

// Translates one (operator, argument) pair of re's parse tree, calling itself through seq for
// nested parts. The flags in force are spelled out in the text, not set on the result. A part with
// no equivalent clears ok_ and returns empty text, so the text built so far must then not be used.
std::string Translator::node(nb::handle item, long long flags) {
    nb::object op = at(item, 0), av = at(item, 1);
    std::string k = name_of(op);
    bool icase = flags & I_;
    if (k == "LITERAL") {
        if (icase) return set_text(accepted(item, flags));
        return esc((unsigned long)as_ll(av));
    }
    if (k == "NOT_LITERAL") {
        if (icase) return set_text(accepted(item, flags));
        return "[^" + esc((unsigned long)as_ll(av)) + "]";
    }
    if (k == "ANY") return (flags & S_) ? "[\\x00-\\U0010ffff]" : "[^\\n]";
    if (k == "IN") {
        bool plain = !icase;
        Ranges r;
        bool negate = false;
        for (nb::handle it : av) {
            nb::object iop = at(it, 0), iav = at(it, 1);
            std::string ik = name_of(iop);
            if (ik == "LITERAL") {
                unsigned long c = (unsigned long)as_ll(iav);
                r.emplace_back(c, c);
            } else if (ik == "RANGE") {
                r.emplace_back((unsigned long)as_ll(at(iav, 0)), (unsigned long)as_ll(at(iav, 1)));
            } else if (ik == "NEGATE") {
                negate = true;
            } else {
                // A category such as \d cannot be copied as it stands, so the whole item, its
                // negation included, is resolved through re instead.
                plain = false;
            }
        }
        // Ranges are written in source order, unsorted and perhaps overlapping, which a class
        // allows; they must not be handed to minus in this state.
        if (plain && !r.empty()) {
            std::string s = negate ? "[^" : "[";
            for (auto &p : r) s += p.first == p.second ? esc(p.first) : esc(p.first) + "-" + esc(p.second);
            return s + "]";
        }
        return set_text(accepted(item, flags));
    }
    if (k == "AT") {
        std::string where = name_of(av);
        // The emitted pattern sets no flag of its own, so "^" and "$"
        // mean the start and the end (before a final newline) there.
        if (where == "AT_BEGINNING") return (flags & M_) ? "(?m:^)" : "^";
        if (where == "AT_BEGINNING_STRING") return "\\A";
        if (where == "AT_END") return (flags & M_) ? "(?m:$)" : "$";
        if (where == "AT_END_STRING") return "\\Z";
        // Boundaries are spelled as look-arounds over re's word characters, so they do not depend
        // on what the package counts as a word.
        if (where == "AT_BOUNDARY" || where == "AT_NON_BOUNDARY") {
            std::string w = word_set(flags);
            if (where == "AT_BOUNDARY") return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
            // re finds no position at all in the empty text.
            return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")(?:(?<=[\\x00-\\U0010ffff])|(?=[\\x00-\\U0010ffff])))";
        }
        ok_ = false;
        return "";
    }
    if (k == "BRANCH") {
        std::string s = "(?:";
        bool first = true;
        for (nb::handle alt : at(av, 1)) {
            if (!first) s += "|";
            first = false;
            s += seq(alt, flags);
        }
        return s + ")";
    }
    if (k == "SUBPATTERN") {
        nb::object gid = at(av, 0);
        long long add = as_ll(at(av, 1)), del = as_ll(at(av, 2));
        // Scoped flags act by being passed down: (?i:a) comes out as (?:[Aa]), with no flag left
        // in the text.
        long long inner_flags = (flags | add) & ~del;
        std::string inner = seq(at(av, 3), inner_flags);
        if (gid.is_none()) return "(?:" + inner + ")";
        for (auto kv : nb::borrow<nb::dict>(groupindex_))
            if (as_ll(kv.second) == as_ll(gid)) return "(?P<" + utf8(kv.first) + ">" + inner + ")";
        return "(" + inner + ")";
    }
    if (k == "MAX_REPEAT" || k == "MIN_REPEAT" || k == "POSSESSIVE_REPEAT") {
        long long lo = as_ll(at(av, 0)), hi = as_ll(at(av, 1));
        // Every repeat is written with braces: * is {0,}, + is {1,} and ? is {0,1}. MAXREPEAT
        // means no upper bound and leaves the second number out.
        std::string q = "{" + std::to_string(lo) + "," + (hi == maxrepeat_ ? std::string() : std::to_string(hi)) + "}";
        if (k == "MIN_REPEAT") q += "?";
        if (k == "POSSESSIVE_REPEAT") q += "+";
        return group(at(av, 2), flags) + q;
    }
    if (k == "GROUPREF") {
        if (icase) {  // re compares by lower case; the package folds case
            ok_ = false;
            return "";
        }
        return "(?:\\g<" + std::to_string(as_ll(av)) + ">)";
    }
    if (k == "GROUPREF_EXISTS") {
        nb::object no = at(av, 2);
        std::string s = "(?(" + std::to_string(as_ll(at(av, 0))) + ")" + seq(at(av, 1), flags);
        if (!no.is_none()) s += "|" + seq(no, flags);
        return s + ")";
    }
    if (k == "ASSERT" || k == "ASSERT_NOT") {
        // The parser gives a direction with each assertion, negative for look-behind.
        bool behind = as_ll(at(av, 0)) < 0;
        std::string open = behind ? (k == "ASSERT" ? "(?<=" : "(?<!") : (k == "ASSERT" ? "(?=" : "(?!");
        return open + seq(at(av, 1), flags) + ")";
    }
    if (k == "ATOMIC_GROUP") return "(?>" + seq(av, flags) + ")";
    ok_ = false;
    return "";
}

// Returns the regex package's equivalent of a compiled re pattern, or None when there is none: for
// a bytes pattern, a part that cannot be translated, or text the package refuses. None is cached
// too, so a failed translation is not tried again.
nb::object twin(nb::handle re_pattern) {
    static Lazy kept(+[]() -> nb::object { return nb::dict(); });
    PyObject *cache = kept.get().ptr();
    nb::object source = re_pattern.attr("pattern");
    if (!PyUnicode_Check(source.ptr())) return nb::none();
    nb::object flags = re_pattern.attr("flags");
    nb::object key = nb::make_tuple(source, flags);
    PyObject *hit = PyDict_GetItemWithError(cache, key.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object parsed = re_module(false).attr("parse")(source, flags);
    std::string text;
    Translator t(re_pattern);
    nb::object result = nb::none();
    // The flags come from the parsed state, not from the caller, so that those set inside the
    // pattern count as well.
    if (t.run(parsed, as_ll(parsed.attr("state").attr("flags")), text)) {
        static Lazy compile("regex", "compile");
        static Lazy version0("regex", "VERSION0");
        // A pattern the package cannot take (a limit of its own) runs on re.
        result = try_except([&]() -> nb::object { return compile(nb::str(text.c_str(), text.size()), *version0); },
                            [](nb::python_error &) -> nb::object { return nb::none(); });
    }
    // The size is tested before the insert, so the cache peaks at 1025 entries and is then emptied
    // whole.
    if (PyDict_Size(cache) > 1024) PyDict_Clear(cache);
    if (PyDict_SetItem(cache, key.ptr(), result.ptr()) < 0) throw nb::python_error();
    return result;
}

}  // namespace detail

// Prepares a replacement for the engine in use, so call it before the substitution: it may change
// the engine. Anything but a str, such as a function, drops the package's pattern, and this
// matcher stays on re from then on. For the package, re parses the template, and names and escapes
// are resolved its way: with y as group 2, \g<y> becomes \g<2>.
nb::object Matcher::replacement(nb::handle repl) {
    if (bounded() && !PyUnicode_Check(repl.ptr())) rx_ = nb::none();
    if (!bounded()) return nb::borrow(repl);
    nb::object t = detail::re_module(false).attr("parse_template")(repl, re_);
    nb::list out;
    nb::object backslash = nb::str("\\"), doubled = nb::str("\\\\");
    auto literal = [&](nb::handle lit) {
        // Only the backslash is special in the package's templates.
        if (!lit.is_none()) out.append(lit.attr("replace")(backslash, doubled));
    };
    auto grp = [&](long long g) { out.append(nb::str(("\\g<" + std::to_string(g) + ">").c_str())); };
    if (PyList_Check(t.ptr())) {  // 3.12 on: literal, group, literal, ...
        Py_ssize_t n = PyList_GET_SIZE(t.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle x = PyList_GET_ITEM(t.ptr(), i);
            if (i % 2) grp(detail::as_ll(x));
            else literal(x);
        }
    } else {  // before: (groups as (index, group), literals with None at those indexes)
        nb::object groups = detail::at(t, 0), literals = detail::at(t, 1);
        // Each literal position gets its group number or -1; zero is a real group, the whole
        // match. For "a\1b" the literals are a, None, b and the slots -1, 1, -1.
        std::vector<long long> slot((size_t)length(literals), -1);
        for (nb::handle ig : groups) slot[(size_t)detail::as_ll(detail::at(ig, 0))] = detail::as_ll(detail::at(ig, 1));
        Py_ssize_t i = 0;
        for (nb::handle lit : literals) {
            if (slot[(size_t)i] >= 0) grp(slot[(size_t)i]);
            else literal(lit);
            ++i;
        }
    }
    return nb::str("").attr("join")(out);
}

// Runs a method of the pattern on the engine in use. With the package, each call gets only the
// processor time left until the deadline, so several calls share one allowance: with a deadline of
// 12.5 and the clock at 12.2, the time-out is 0.3.
nb::object Matcher::call(const char *method, std::initializer_list<PyObject *> args) const {
    nb::object name = nb::str(method);
    // Slot 0 is the spare one that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite, and
    // slot 1 is the pattern. That leaves room for four arguments on re, but three on the package,
    // whose time-out takes a slot.
    PyObject *buf[6];
    buf[0] = nullptr;
    size_t n = 0;
    if (!bounded()) {
        buf[1] = re_.ptr();
        for (PyObject *a : args) buf[2 + n++] = a;
        return detail::own_ref(
            PyObject_VectorcallMethod(name.ptr(), buf + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    double left = deadline_ - processor_seconds();
    if (left <= 0) raise_timeout(what_);
    nb::object timeout = detail::own_ref(PyFloat_FromDouble(left));
    buf[1] = rx_.ptr();
    for (PyObject *a : args) buf[2 + n++] = a;
    // A keyword's value follows the positional ones and is not counted in n + 1; its name comes
    // from the names tuple.
    buf[2 + n] = timeout.ptr();
    static Lazy names(+[]() -> nb::object { return nb::make_tuple("timeout"); });
    PyObject *r =
        PyObject_VectorcallMethod(name.ptr(), buf + 1, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get().ptr());
    if (!r) {
        // The package's own time-out is reworded with the original as its cause; other errors pass
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TimeoutError)) raise_timeout(what_);
        throw nb::python_error();
    }
    return nb::steal(r);
}

// Gives the array behind a string accessor if it has _str_map and its type name does not mention
// Arrow. Otherwise the result is a null object, not None, so test it before use.
nb::object mappable_array(nb::handle acc) {
    nb::object arr = acc.attr("_data").attr("array");
    std::string name = Py_TYPE(arr.ptr())->tp_name;
    if (name.find("Arrow") != std::string::npos) return {};
    if (!has_attr(arr, nb::str("_str_map"))) return {};
    return arr;
}

// Raises TypeError unless the inferred dtype is one of four that may hold text; an inferred
// "bytes", for example, is refused with the method named.
void forbid_bytes(nb::handle acc, const char *method) {
    nb::object inferred = acc.attr("_inferred_dtype");
    static const char *allowed[] = {"string", "empty", "mixed", "mixed-integer"};
    for (const char *a : allowed)
        if (PyUnicode_Check(inferred.ptr()) && PyUnicode_CompareWithASCIIString(inferred.ptr(), a) == 0) return;
    raise(PyExc_TypeError, std::string("Cannot use .str.") + method + " with values of inferred dtype '" +
                               text(inferred) + "'.");
}

}  // namespace kvr::rx
