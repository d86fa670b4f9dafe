// Text formulas, row-wise forms: one value of a row in, one value out, with
// the interpreter's own text methods and errors.
#include "text_ascii.hpp"
#include "text_forms.hpp"

#include <cmath>

namespace sw2::text {
namespace {

using nb::handle;
using nb::object;

// Registers the text formulas that work on the values of one row, each as a Python callable. The
// usual path is to try a quick C route for exact `str` texts and plain ints, and otherwise to call
// the interpreter's own method, which then supplies the result or the exception. The quick helpers
// answer with an invalid object, which is not the same as Python's None, to say that the general
// route must be taken, so they must leave no exception pending. add_text_rowwise() is the entry
// point and fills the registry through the group functions before it.
object bool_obj(bool b) { return nb::borrow(b ? Py_True : Py_False); }

// An exact int well inside the index range (so sums of two stay exact).
bool small_index(handle h, Py_ssize_t &out) {
    // Bools and int subclasses are refused here, so the caller sends them down its general path.
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    // -1 is both a legal value and the error mark, so the error flag decides. The error is dropped
    // because false only means "use the general path".
    if (v == -1 && PyErr_Occurred()) {
        kvr::discard_exception();
        return false;
    }
    // an overflow sets no error
    if (overflow || v > ((long long)1 << 60) || v < -((long long)1 << 60)) return false;
    // Written on success only: callers preset a default (an open end, or -1 for no limit) and rely
    // on it surviving when this is not reached. With the limit of 2^60, a sum such as start +
    // how_many - 1 stays inside 64 bits.
    out = (Py_ssize_t)v;
    return true;
}

// Subclasses of `str` do not count, because they may override the method that the direct C call
// would bypass.
bool exact_texts(handle a, handle b, handle c) {
    return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()) && PyUnicode_CheckExact(c.ptr());
}

// text[start:stop] of an exact str with the slice rules (PY_SSIZE_T_MIN and
// PY_SSIZE_T_MAX stand for an open end).
object substring(handle text, Py_ssize_t start, Py_ssize_t stop) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (start == PY_SSIZE_T_MIN) start = 0;
    // Negative bounds count from the end and both are clamped to the text. For "abcde" with start
    // -2 and an open stop, start becomes 3 and stop becomes 5, giving "de".
    PySlice_AdjustIndices(n, &start, &stop, 1);
    // Crossed bounds mean an empty piece, as in a Python slice: start 4 and stop 2 become 4 and 4.
    if (stop < start) stop = start;
    return kvr::take(PyUnicode_Substring(text.ptr(), start, stop));
}

// str(value).<method>() for the case changes and character-class tests.
bool is_test(Op op) { return op >= Op::IsAlnum; }

// Registers a formula that applies one `str` method to str(value). The lambda holds `descr` as a
// bare pointer and takes no reference, so the descriptor has to outlive the registered function.
// `op` selects the ASCII shortcut and must name the same operation as `descr`.
void def_str_method(Formulas &f, const char *fname, const char *params, PyObject *descr, Op op) {
    f.def(fname, params, [descr, op](handle t) -> object {
        PyObject *p = t.ptr();
        // Only ASCII takes the shortcut, since other texts need the full Unicode tables, where a
        // case change may even alter the length.
        if (PyUnicode_CheckExact(p) && PyUnicode_IS_ASCII(p)) {
            // Tests are separated from case changes first, because they return a bool and the rest
            // return a text. This depends on the tests standing from IsAlnum onwards in Op.
            if (is_test(op)) return bool_obj(ascii_test(p, op));
            // Within ASCII, lower() and casefold() give the same text, so one mapping serves both.
            if (op == Op::Lower || op == Op::Casefold) return kvr::take(ascii_map(p, Low{}));
            if (op == Op::Capitalize || op == Op::Title || op == Op::Swapcase) return kvr::take(ascii_recase(p, op));
        }
        // Anything else is turned into a text first, then passed as the self argument of the
        // unbound method.
        object s = str_of(t);
        PyObject *args[] = {s.ptr()};
        return kvr::take(PyObject_Vectorcall(descr, args, 1, nullptr));
    });
}

// The ASCII padding of an exact ASCII text when width and fill allow it;
// invalid otherwise.
object quick_just(handle text, handle width, handle fill, Just how) {
    // An invalid result hands the call to the real method, which then raises its own error for a
    // bad width or fill.
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr()) || !PyLong_CheckExact(width.ptr()))
        return {};
    // Zfill ignores `fill`; its caller passes None there, so the argument must not be inspected in
    // that case.
    unsigned char fc = '0';
    if (how != Just::Zfill) {
        // The fill has to be exactly one ASCII character, or the result could not be stored one
        // byte per character.
        if (!PyUnicode_CheckExact(fill.ptr()) || !PyUnicode_IS_ASCII(fill.ptr()) || PyUnicode_GET_LENGTH(fill.ptr()) != 1)
            return {};
        fc = adata(fill.ptr())[0];
    }
    int overflow = 0;
    long long w = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    // A genuine width of -1 passes this test and, like other negative widths, goes on to
    // ascii_just().
    if (w == -1 && PyErr_Occurred()) {
        kvr::discard_exception();
        return {};
    }
    // Widths above 2^24 (16,777,216) are left to the interpreter's method.
    if (overflow || w > (1LL << 24)) return {};  // an overflow sets no error
    return kvr::take(ascii_just(text.ptr(), (Py_ssize_t)w, fc, how));
}

// The exact-float early return of the padding, slicing and trimming forms:
// a missing text (the float NaN) gives an empty result at once.
#define SW2_FLOAT_RETURNS(value, result) \
    if (is_exact_float(value)) return result

// Number of copies REPT makes for a count: the smallest whole number not
// below it, never negative. NaN counts as none.
object rept_count(handle n) {
    // Ints, bools included, come back unchanged even when negative; rept() compares the count with
    // zero afterwards.
    PyObject *p = n.ptr();
    if (PyLong_Check(p)) return nb::borrow(p);
    // Fractions round up: 2.1 gives 3 and 0.5 gives 1, while -0.5 gives 0.
    if (PyFloat_Check(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        if (std::isnan(d) || d <= 0) return pyint(0);
        return kvr::take(PyLong_FromDouble(std::ceil(d)));  // +inf: OverflowError
    }
    // Integer-like objects are converted through __index__, so they are exact and never pass
    // through a double.
    if (PyIndex_Check(p)) return kvr::take(PyNumber_Index(p));
    static kvr::Lazy ceil("math", "ceil");
    // A count that is not a number fails here as it fails the comparison.
    object zero = pyint(0);
    // The comparison runs before ceil(), so a value that cannot be ordered against an int raises
    // here, and one at or below zero needs no rounding.
    if (kvr::checked(PyObject_RichCompareBool(p, zero.ptr(), Py_LE))) return zero;
    if (!kvr::checked(PyObject_RichCompareBool(p, p, Py_EQ))) return zero;  // NaN-like: compares with nothing
    return ceil(n);
}

// Repeats `t` as often as rept_count() says. The count is worked out first, so a bad count is
// reported before a bad text, and a count of zero or less gives an empty text whatever `t` is.
object rept(handle t, handle n) {
    object count = rept_count(n);
    // Compared as Python objects, because the count may be larger than a C integer can hold.
    if (!kvr::checked(PyObject_RichCompareBool(count.ptr(), pyint(0).ptr(), Py_GT))) return empty_text();
    if (PyUnicode_Check(t.ptr())) {
        // Built in one step; a result too large fails at once, as text * count.
        object base = PyUnicode_CheckExact(t.ptr()) ? nb::borrow(t) : str_of(t);
        return kvr::take(PyNumber_Multiply(base.ptr(), count.ptr()));
    }
    // Not a text: the first in-place addition to "" decides (normally a
    // TypeError); anything that accepts it goes on the same way.
    Py_ssize_t k = PyLong_AsSsize_t(count.ptr());
    // The count is known to be positive here, so -1 can only mean that it did not fit.
    kvr::throw_if_error(k == -1);
    object result = empty_text();
    for (Py_ssize_t i = 0; i < k; ++i) {
        result = kvr::take(PyNumber_InPlaceAdd(result.ptr(), t.ptr()));
        // Signals are polled after each 1024 additions (i = 1023, 2047 and so on), so that a long
        // loop can still be interrupted from the keyboard.
        if ((i & 1023) == 1023) kvr::checked(PyErr_CheckSignals());
    }
    return result;
}

// Join the text forms of all values (TEXTJOIN2, TEXTCONCAT, CONCAT, CONCATENATE).
object join_texts(nb::tuple args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // An empty argument list is an error here, whereas textjoin() returns an empty text for it.
    if (n == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    if (n == 1) return str_of(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)));
    bool all_texts = true;
    // Stops at the first value that is not an exact `str`; one such value sends the whole call
    // through the converting path.
    for (Py_ssize_t i = 0; i < n && all_texts; ++i) all_texts = PyUnicode_CheckExact(PyTuple_GET_ITEM(args.ptr(), i));
    // The argument tuple is itself a valid sequence for the join, so no list has to be built.
    if (all_texts) return kvr::take(PyUnicode_Join(KVR_S("").ptr(), args.ptr()));
    object parts = kvr::take(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_SET_ITEM takes over the reference, hence the release(). If a conversion throws
        // midway, the slots not yet filled are null, which the list's destructor accepts.
        PyList_SET_ITEM(parts.ptr(), i, str_of(PyTuple_GET_ITEM(args.ptr(), i)).release().ptr());
    }
    return kvr::take(PyUnicode_Join(KVR_S("").ptr(), parts.ptr()));
}

// Code point of the first character of str(value); later characters are ignored, so "AB" gives 65.
object code_of(handle t) {
    object s = str_of(t);
    Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    // Checked before the read, since an empty text has no character at position 0.
    if (len < 1)
        kvr::raise(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length 0");
    return kvr::take(PyLong_FromLong((long)PyUnicode_READ_CHAR(s.ptr(), 0)));
}

// Character for a code point. Exact ints in the Unicode range are converted directly; other values
// go to the builtin chr(), which converts them or raises its usual error.
object chr_of(handle n) {
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
        // No error check is needed for -1: an exact int reports overflow through the flag, and -1
        // itself fails the range test.
        if (!overflow && v >= 0 && v <= 0x10FFFF) return kvr::take(PyUnicode_FromOrdinal((int)v));
    }
    static kvr::Lazy chr("builtins", "chr");
    return chr(n);
}

// True for upper-case and lower-case letters only, the Unicode categories Lu and Ll. Digits,
// spaces and punctuation fail, and so do letters without case such as Chinese characters (category
// Lo).
bool is_clean_letter(Py_UCS4 ch) {
    // ASCII is decided by ranges, which spares a Python call per character for ordinary text.
    if (ch < 128) return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    static kvr::Lazy category("unicodedata", "category");
    object one = kvr::take(PyUnicode_FromOrdinal((int)ch));
    object cat = category(one);
    return PyUnicode_CompareWithASCIIString(cat.ptr(), "Lu") == 0 ||
           PyUnicode_CompareWithASCIIString(cat.ptr(), "Ll") == 0;
}

// Keeps only cased letters, in their order: "Ab-1é" becomes "Abé". A text is read straight from
// its storage, while another value is iterated and its items are tested one by one.
object clean(handle t) {
    static kvr::Lazy category("unicodedata", "category");
    object kept = kvr::take(PyList_New(0));
    if (PyUnicode_Check(t.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        // The storage width is 1, 2 or 4 bytes per character depending on the text, so reads must
        // go through the kind.
        int kind = PyUnicode_KIND(t.ptr());
        const void *data = PyUnicode_DATA(t.ptr());
        std::u32string out;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (is_clean_letter(ch)) out.push_back(ch);
        }
        // The 4-byte buffer is only the input form: Python picks the narrowest storage that holds
        // the characters kept. An empty buffer gives an empty text.
        return kvr::take(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t)out.size()));
    }
    // A value that cannot be iterated, such as a number, raises TypeError here.
    object it = kvr::take(PyObject_GetIter(t.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        object v = kvr::take(item);
        // category() accepts a single character only, so an item that is a longer text raises
        // TypeError.
        object cat = category(v);
        if (PyUnicode_CompareWithASCIIString(cat.ptr(), "Lu") == 0 ||
            PyUnicode_CompareWithASCIIString(cat.ptr(), "Ll") == 0)
            kvr::checked(PyList_Append(kept.ptr(), v.ptr()));
    }
    // PyIter_Next returns null both at the end and on failure; without this check an error in the
    // iterator would pass for a normal end.
    kvr::throw_if_error();
    return kvr::take(PyUnicode_Join(KVR_S("").ptr(), kept.ptr()));
}

// Joins values with a delimiter put before each one after the first. An exact float counts as
// missing and adds neither text nor delimiter: "-" with "a", NaN, "b" gives "a-b".
object textjoin(handle delimiter, handle ignore_empty, nb::tuple args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 0) return empty_text();
    PyObject *first = PyTuple_GET_ITEM(args.ptr(), 0);
    // The first value is taken as it is, without str(), so a lone argument that is not a float is
    // returned unchanged.
    object result = PyFloat_CheckExact(first) ? empty_text() : nb::borrow(first);
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(args.ptr(), i);
        if (PyFloat_CheckExact(v)) {
            // Adding "" leaves a text as it was, but still raises TypeError when the first value
            // was not a text.
            result = kvr::take(PyNumber_InPlaceAdd(result.ptr(), KVR_S("").ptr()));
            continue;
        }
        if (kvr::truthy(ignore_empty)) {
            // None has to be tested before the length, because it has none. Other values without a
            // length, such as ints, raise TypeError on the next line.
            if (v == Py_None) continue;
            if (kvr::checked(PyObject_Length(v)) == 0) continue;
        }
        object d = str_of(delimiter);
        // Delimiter and value are combined first, so the running result receives one addition per
        // value.
        object piece = kvr::take(PyNumber_Add(d.ptr(), str_of(v).ptr()));
        result = kvr::take(PyNumber_InPlaceAdd(result.ptr(), piece.ptr()));
    }
    return result;
}

// Replaces num_chars characters from the 1-based start_num. "abcdef" with 2, 3 and "X" gives p =
// 1, head "a" and tail from index 4, "ef", so the result is "aXef".
object replace_pos(handle t, handle start_num, handle num_chars, handle new_text) {
    object s = str_of(t);
    object p = kvr::take(PyNumber_Subtract(kvr::to_int(start_num).ptr(), pyint(1).ptr()));
    object k = kvr::to_int(num_chars);
    object repl = str_of(new_text);
    object head = slice2(s, nb::none(), p);
    // The end is summed as Python ints, so large counts cannot overflow; an end past the text
    // gives an empty tail.
    object tail = slice2(s, kvr::take(PyNumber_Add(p.ptr(), k.ptr())), nb::none());
    object r = kvr::take(PyNumber_Add(head.ptr(), repl.ptr()));
    return kvr::take(PyNumber_Add(r.ptr(), tail.ptr()));
}

// With instance_num 0 it replaces each occurrence, otherwise just the one with that number.
// "a-b-c", "-", "+", 2 finds index 1, then index 3, and gives "a-b+c". A negative number runs no
// search and returns the text unchanged.
object substitute(handle text, handle old_text, handle new_text, handle instance_num) {
    object zero = pyint(0);
    // Equality in the Python sense, so 0.0 and False also select the replace-everything branch.
    if (kvr::checked(PyObject_RichCompareBool(instance_num.ptr(), zero.ptr(), Py_EQ))) {
        object s = str_of(text);
        object o = str_of(old_text), nw = str_of(new_text);
        PyObject *args[] = {s.ptr(), o.ptr(), nw.ptr()};
        return kvr::take(PyObject_Vectorcall(SW2_STR_METHOD("replace"), args, 3, nullptr));
    }
    // Repeat instance_num times (an int is required, as for range()).
    object count = kvr::take(PyNumber_Index(instance_num.ptr()));
    object s = str_of(text);
    Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    // Every search starts one past the last hit, so no more than len + 2
    // searches can succeed: a larger count behaves the same.
    int overflow = 0;
    long long reps = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    // The cap leaves room for the search that fails. With a text of length 3 and an empty
    // old_text, the searches from 0 to 3 hit and the one from 4 misses, which makes 5, that is len
    // + 2.
    if (overflow > 0 || reps > (long long)len + 2) reps = (long long)len + 2;
    if (overflow < 0) reps = 0;
    // Starting at -1 makes the first search begin at index 0, and also stands for "not found" if
    // the loop never runs.
    object loc = pyint(-1);
    for (long long i = 0; i < reps; ++i) {
        // Resumes one past the start of the hit, not past its end, so overlapping hits count: "aa"
        // in "aaa" is found at 0 and then at 1.
        object from = kvr::take(PyNumber_Add(loc.ptr(), pyint(1).ptr()));
        // old_text is passed without str() here, so a value that is not a text raises TypeError,
        // unlike in the replace-everything branch.
        PyObject *args[] = {s.ptr(), old_text.ptr(), from.ptr()};
        loc = kvr::take(PyObject_Vectorcall(SW2_STR_METHOD("find"), args, 3, nullptr));
        if (PyLong_AsLong(loc.ptr()) == -1) {
            kvr::throw_if_error();
            break;
        }
    }
    // Too few occurrences, or no search at all: the text comes back without a change.
    if (PyLong_AsLong(loc.ptr()) == -1) {
        kvr::throw_if_error();
        return s;
    }
    // The length is in characters, the unit of `loc`, so loc + n is the first character after the
    // hit.
    Py_ssize_t n = kvr::checked(PyObject_Length(old_text.ptr()));
    object head = slice2(s, nb::none(), loc);
    object tail = slice2(s, kvr::take(PyNumber_Add(loc.ptr(), kvr::take(PyLong_FromSsize_t(n)).ptr())), nb::none());
    object r = kvr::take(PyNumber_Add(head.ptr(), str_of(new_text).ptr()));
    return kvr::take(PyNumber_Add(r.ptr(), tail.ptr()));
}

// <within>.find(<what>, bounds...) + add, upper-casing both texts first when
// `fold` (within first).
object search(handle what, handle within, std::initializer_list<PyObject *> bounds, bool fold, long add) {
    object w = nb::borrow(within), x = nb::borrow(what);
    if (fold) {
        // Both values use their own upper(), so one without that method raises here, before any
        // search.
        w = SW2_CALL(within, "upper");
        x = SW2_CALL(what, "upper");
    }
    // Holds a spare slot, the two texts and at most two bounds. The spare slot must stay in front
    // of the arguments, because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite it for a
    // while.
    PyObject *buf[5];
    buf[0] = nullptr;
    buf[1] = w.ptr();
    buf[2] = x.ptr();
    size_t n = 2;
    for (PyObject *b : bounds) buf[1 + n++] = b;
    // An exact `str` uses the known method directly; other objects, subclasses included, have
    // their own `find` looked up.
    object r = PyUnicode_CheckExact(w.ptr())
                   ? kvr::take(PyObject_Vectorcall(SW2_STR_METHOD("find"), buf + 1, n, nullptr))
                   : kvr::take(PyObject_VectorcallMethod(KVR_S("find").ptr(), buf + 1,
                                                   n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // With nothing to add, the object returned by `find` is passed on untouched. With 1 added, a
    // miss (-1) becomes 0.
    if (add == 0) return r;
    return kvr::take(PyNumber_Add(r.ptr(), pyint(add).ptr()));
}

// within.find(what, start, end) for exact texts and plain int bounds, with
// the upper-casing of SEARCH; invalid when the values need the general path.
object quick_find(handle what, handle within, handle start, handle end, bool fold, long add, bool start_minus_one) {
    if (!PyUnicode_CheckExact(what.ptr()) || !PyUnicode_CheckExact(within.ptr())) return {};
    Py_ssize_t lo = 0, hi = PY_SSIZE_T_MAX;
    // With start_minus_one, a start of None reaches small_index(), is refused and goes to the
    // general path. Without it, None keeps the default of 0.
    if (!start.is_none() || start_minus_one) {
        if (!small_index(start, lo)) return {};
        if (start_minus_one) lo -= 1;
    }
    // An end of None leaves `hi` at its maximum, which is the open end.
    if (!end.is_none() && !small_index(end, hi)) return {};
    object w = nb::borrow(within), x = nb::borrow(what);
    if (fold) {
        // Positions refer to the upper-cased text, which can be longer than the original: "ß"
        // becomes "SS".
        w = PyUnicode_IS_ASCII(within.ptr()) ? kvr::take(ascii_map(within.ptr(), Up{})) : SW2_CALL(within, "upper");
        x = PyUnicode_IS_ASCII(what.ptr()) ? kvr::take(ascii_map(what.ptr(), Up{})) : SW2_CALL(what, "upper");
    }
    Py_ssize_t r = PyUnicode_Find(w.ptr(), x.ptr(), lo, hi, 1);
    // -2 signals an exception, while -1 is an ordinary miss and must go through to the addition
    // below.
    if (r == -2) kvr::throw_pending();
    // "lo" in "hello" is found at 3, so with add = 1 the answer is 4, and a miss gives 0.
    return kvr::take(PyLong_FromSsize_t(r + add));
}

// FIND and SEARCH: the attribute is looked up before the bound is computed,
// as the call `within.find(to_find, start_num - 1)` does.
object search1(handle to_find, handle within, handle start_num, bool fold) {
    // start_num counts from 1: the default 1 becomes bound 0, and the index found is raised by 1
    // again.
    if (object q = quick_find(to_find, within, start_num, nb::none(), fold, 1, true); q.is_valid()) return q;
    if (!fold && !PyUnicode_CheckExact(within.ptr())) {
        object meth = kvr::take(PyObject_GetAttr(within.ptr(), KVR_S("find").ptr()));
        object bound = kvr::take(PyNumber_Subtract(start_num.ptr(), pyint(1).ptr()));
        object r = kvr::take(PyObject_CallFunctionObjArgs(meth.ptr(), to_find.ptr(), bound.ptr(), nullptr));
        return kvr::take(PyNumber_Add(r.ptr(), pyint(1).ptr()));
    }
    // Both texts are upper-cased before the bound is computed, which fixes the error that wins
    // when several arguments are bad. search() is then told not to fold, as that is already done.
    if (fold) {
        object w = SW2_CALL(within, "upper");
        object x = SW2_CALL(to_find, "upper");
        object bound = kvr::take(PyNumber_Subtract(start_num.ptr(), pyint(1).ptr()));
        return search(x, w, {bound.ptr()}, false, 1);
    }
    object bound = kvr::take(PyNumber_Subtract(start_num.ptr(), pyint(1).ptr()));
    return search(to_find, within, {bound.ptr()}, false, 1);
}

// True for an empty text, None and NaN. A text of spaces is not blank, because only the length
// counts.
object isblank(handle t) {
    PyObject *p = t.ptr();
    if (PyUnicode_Check(p)) return bool_obj(PyUnicode_GET_LENGTH(p) == 0);
    if (p == Py_None) return bool_obj(true);
    if (PyFloat_CheckExact(p)) return bool_obj(std::isnan(PyFloat_AS_DOUBLE(p)));
    // Ints and bools are never missing, so the slower pandas call is skipped for them.
    if (PyLong_CheckExact(p) || PyBool_Check(p)) return bool_obj(false);
    // Other values are judged by pandas, which answers an array-like with an array rather than one
    // bool.
    return SW2_ATTR_CALL(kvr::g(KVR_S("pd")), "isna", p);
}

// Substrings, length, trimming, cleaning, case changes and character-class
// tests.
void add_row_substrings_and_cases(Formulas &f) {
    f.def("kvr_left", "(t: str, chars: int = 1) -> str", [](handle t, handle chars) {
        Py_ssize_t n;
        // A negative count follows the slice rules and drops characters from the end: "hello" with
        // -1 gives "hell".
        if (PyUnicode_CheckExact(t.ptr()) && small_index(chars, n))
            return substring(t, PY_SSIZE_T_MIN, n);
        return slice2(t, nb::none(), chars);
    });
    f.def("kvr_right", "(t: str, chars: int = 1) -> str", [](handle t, handle chars) {
        // Unlike LEFT and MID, this converts the value with str() before slicing.
        object s = str_of(t);
        Py_ssize_t n;
        if (PyUnicode_CheckExact(s.ptr()) && small_index(chars, n)) return substring(s, -n, PY_SSIZE_T_MAX);
        object neg = kvr::take(PyNumber_Negative(chars.ptr()));
        return slice2(s, neg, nb::none());
    });
    f.def("kvr_mid", "(s: str, start: int, how_many: int) -> str", [](handle s, handle start, handle how_many) {
        Py_ssize_t ia, ik;
        // The 1-based start becomes a half-open slice: "abcdef" with 2 and 3 gives [1:4], "bcd".
        if (PyUnicode_CheckExact(s.ptr()) && small_index(start, ia) && small_index(how_many, ik))
            return substring(s, ia - 1, ia + ik - 1);
        object one = pyint(1);
        object a = kvr::take(PyNumber_Subtract(start.ptr(), one.ptr()));
        object b = kvr::take(PyNumber_Subtract(kvr::take(PyNumber_Add(start.ptr(), how_many.ptr())).ptr(), one.ptr()));
        return slice2(s, a, b);
    });
    // Takes the length of whatever arrives, so lists are accepted and a number raises TypeError.
    f.def("kvr_len", "(t: str) -> int", [](handle t) {
        return kvr::take(PyLong_FromSsize_t(kvr::checked(PyObject_Length(t.ptr()))));
    });
    f.def("kvr_trim", "(t: str) -> str", [](handle t) {
        if (PyUnicode_CheckExact(t.ptr()) && PyUnicode_IS_ASCII(t.ptr())) return kvr::take(ascii_strip(t.ptr(), true, true));
        return SW2_CALL(t, "strip");
    });
    f.def("kvr_clean", "(t: str) -> str", [](handle t) { return clean(t); });

    // Case changes and character-class tests: str() first, then the method.
    struct Member { const char *fname, *method, *result; Op op; };
    // In each row `method` selects the interpreter's method and `op` the ASCII shortcut, so the
    // two must agree; `result` is used only in the signature text.
    static const Member members[] = {
        {"kvr_proper", "capitalize", "str", Op::Capitalize}, {"kvr_title", "title", "str", Op::Title},
        {"kvr_casefold", "casefold", "str", Op::Casefold},   {"kvr_swapcase", "swapcase", "str", Op::Swapcase},
        {"kvr_isalnum", "isalnum", "bool", Op::IsAlnum},     {"kvr_isalpha", "isalpha", "bool", Op::IsAlpha},
        {"kvr_isdigit", "isdigit", "bool", Op::IsDigit},     {"kvr_isspace", "isspace", "bool", Op::IsSpace},
        {"kvr_islower", "islower", "bool", Op::IsLower},     {"kvr_isupper", "isupper", "bool", Op::IsUpper},
        {"kvr_istitle", "istitle", "bool", Op::IsTitle},     {"kvr_isnumeric", "isnumeric", "bool", Op::IsNumeric},
        {"kvr_isdecimal", "isdecimal", "bool", Op::IsDecimal},
    };
    for (const Member &m : members) {
        std::string params = std::string("(t: str) -> ") + m.result;
        def_str_method(f, m.fname, params.c_str(), str_descr(m.method), m.op);
    }
    // UPPER calls the method on the value as it arrives; LOWER takes str() first.
    f.def("kvr_upper", "(t: str) -> str", [](handle t) {
        // Values that are not exact texts keep their own upper(), so a NaN raises here, whereas
        // LOWER would convert it to text.
        if (PyUnicode_CheckExact(t.ptr()) && PyUnicode_IS_ASCII(t.ptr())) return kvr::take(ascii_map(t.ptr(), Up{}));
        return SW2_CALL(t, "upper");
    });
    def_str_method(f, "kvr_lower", "(n: str) -> str", str_descr("lower"), Op::Lower);
}

// Search, comparison, T, repetition, joining, replacing and character codes.
void add_row_search_and_replace(Formulas &f) {
    f.def("kvr_find", "(to_find: str, within: str, start_num: int = 1) -> int",
          [](handle to_find, handle within, handle start_num) { return search1(to_find, within, start_num, false); });
    // Positions count from 0 and a miss is -1, unlike kvr_find: "b" in "abc" gives 1 here and 2
    // there.
    f.def("kvr_find2", "(find: str, within: str, start_pos: int = 0, end_pos=None) -> int",
          [](handle find, handle within, handle start_pos, handle end_pos) {
              if (object q = quick_find(find, within, start_pos, end_pos, false, 0, false); q.is_valid()) return q;
              return search(find, within, {start_pos.ptr(), end_pos.ptr()}, false, 0);
          });
    f.def("kvr_search", "(to_find: str, within: str, start_num: int = 1) -> int",
          [](handle to_find, handle within, handle start_num) { return search1(to_find, within, start_num, true); });
    // Works like kvr_find2, with both texts upper-cased first.
    f.def("kvr_search2", "(find: str, within: str, start_pos: int = 0, end_pos=None) -> int",
          [](handle find, handle within, handle start_pos, handle end_pos) {
              if (object q = quick_find(find, within, start_pos, end_pos, true, 0, false); q.is_valid()) return q;
              return search(find, within, {start_pos.ptr(), end_pos.ptr()}, true, 0);
          });
    // Returns whatever the comparison yields, which for array-like values need not be a bool.
    f.def("kvr_exact", "(t1: str, t2: str) -> bool",
          [](handle t1, handle t2) { return kvr::take(PyObject_RichCompare(t1.ptr(), t2.ptr(), Py_EQ)); });
    f.def("kvr_t", "(t: str) -> str", [](handle t) -> object {
        PyObject *p = t.ptr();
        if (PyFloat_CheckExact(p)) return empty_text();
        // Anything that float() accepts gives an empty text, and that includes numeric texts: "12"
        // gives "", "abc" is returned as it is.
        if (PyObject *v = PyNumber_Float(p)) {
            Py_DECREF(v);
            return empty_text();
        }
        // The failed conversion is the sign of a non-number, so its exception must be cleared
        // before returning normally.
        kvr::discard_exception();
        return nb::borrow(t);
    });

    f.def("kvr_rept", "(t: str, n: int) -> str", [](handle t, handle n) { return rept(t, n); });

    // Joining.
    f.def("kvr_textjoin", "(delimiter: str, ignore_empty: bool, *args: str) -> str",
          [](handle delimiter, handle ignore_empty, nb::tuple args) { return textjoin(delimiter, ignore_empty, args); });
    f.def("kvr_textjoin2", "(*args) -> str", [](nb::tuple args) { return join_texts(args); });
    f.def("kvr_textconcat", "(*args) -> str", [](nb::tuple args) { return join_texts(args); });

    // Replace and substitute.
    f.def("kvr_replace", "(t: str, start_num: int, num_chars: int, new_text: str) -> str",
          [](handle t, handle s, handle k, handle nt) { return replace_pos(t, s, k, nt); });
    f.def("kvr_replace2", "(t: str, old: str, new: str, max_count=None) -> str",
          [](handle t, handle old, handle nw, handle max_count) {
              // -1 means no limit, and it remains in place when max_count is None.
              Py_ssize_t k = -1;
              // The exact-text test comes first, then the limit; any negative limit is passed on
              // as -1, so it replaces each occurrence.
              if (exact_texts(t, old, nw) && (max_count.is_none() || small_index(max_count, k)))
                  return kvr::take(PyUnicode_Replace(t.ptr(), old.ptr(), nw.ptr(), k < 0 ? -1 : k));
              if (max_count.is_none()) return SW2_CALL(t, "replace", old.ptr(), nw.ptr());
              return SW2_CALL(t, "replace", old.ptr(), nw.ptr(), max_count.ptr());
          });
    // The second argument is accepted so that calls with a format work, but it has no effect.
    f.def("kvr_text", "(x: str, format_ignored=None) -> str", [](handle x, handle) { return str_of(x); });
    f.def("kvr_str", "(t) -> str", [](handle t) { return str_of(t); });
    f.def("kvr_substitute", "(text: str, old_text: str, new_text: str, instance_num: int = 0) -> str",
          [](handle text, handle o, handle n, handle i) { return substitute(text, o, n, i); });
    f.def("kvr_substitute2", "(t: str, old: str, new: str) -> str",
          [](handle t, handle old, handle nw) {
              if (exact_texts(t, old, nw)) return kvr::take(PyUnicode_Replace(t.ptr(), old.ptr(), nw.ptr(), -1));
              return SW2_CALL(t, "replace", old.ptr(), nw.ptr());
          });

    // Character codes.
    f.def("kvr_char", "(n: int) -> str", [](handle n) { return chr_of(n); });
    f.def("kvr_code", "(t: str) -> int", [](handle t) { return code_of(t); });
    f.def("kvr_unichar", "(n: int) -> str", [](handle n) { return chr_of(n); });
    f.def("kvr_unicode", "(t: str) -> int", [](handle t) { return code_of(t); });
}

// Justification, containment, slicing, padding, counting, trimming.
void add_row_padding_and_affixes(Formulas &f) {
    f.def("kvr_rjust", "(args: str, width, fillchar) -> str", [](handle a, handle w, handle fc) {
        // This tests for the exact float type, not for NaN, so 1.5 also gives an empty text.
        SW2_FLOAT_RETURNS(a, empty_text());
        if (object q = quick_just(a, w, fc, Just::Right); q.is_valid()) return q;
        return SW2_CALL(a, "rjust", w.ptr(), fc.ptr());
    });
    f.def("kvr_contains", "(args: str, pat) -> bool", [](handle a, handle pat) {
        SW2_FLOAT_RETURNS(a, bool_obj(false));
        // A literal test, not a pattern. Since it calls __contains__, a list is tested for
        // membership instead.
        return SW2_CALL(a, "__contains__", pat.ptr());
    });
    f.def("kvr_ljust", "(args: str, width, fillchar) -> str", [](handle a, handle w, handle fc) {
        SW2_FLOAT_RETURNS(a, empty_text());
        if (object q = quick_just(a, w, fc, Just::Left); q.is_valid()) return q;
        return SW2_CALL(a, "ljust", w.ptr(), fc.ptr());
    });
    f.def("kvr_zfill", "(args: str, width: int) -> str", [](handle a, handle w) {
        SW2_FLOAT_RETURNS(a, empty_text());
        // None stands in for the fill, which quick_just() does not look at for Zfill.
        if (object q = quick_just(a, w, nb::none(), Just::Zfill); q.is_valid()) return q;
        return SW2_CALL(a, "zfill", w.ptr());
    });
    f.def("kvr_slice", "(args: str, start, stop, step) -> str", [](handle a, handle start, handle stop, handle step) {
        SW2_FLOAT_RETURNS(a, empty_text());
        // The three bounds go unchecked into a slice object, so None means an open end and a step
        // of 0 raises ValueError when the slice is applied.
        object sl = kvr::take(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
        return kvr::take(PyObject_GetItem(a.ptr(), sl.ptr()));
    });
    // Puts `repl` in place of [start:stop]: "abcdef" with 1, 3 and "X" gives "a" + "X" + "def".
    f.def("kvr_slice_repl", "(args: str, start, stop, repl) -> str", [](handle a, handle start, handle stop, handle repl) {
        SW2_FLOAT_RETURNS(a, empty_text());
        object head = slice2(a, nb::none(), start);
        object r = kvr::take(PyNumber_Add(head.ptr(), repl.ptr()));
        object tail = slice2(a, stop, nb::none());
        return kvr::take(PyNumber_Add(r.ptr(), tail.ptr()));
    });
    f.def("kvr_pad", "(args: str, width, side, fillchar) -> str", [](handle a, handle w, handle side, handle fc) {
        SW2_FLOAT_RETURNS(a, empty_text());
        Just how;
        const char *method;
        // `side` names where the padding goes, while the method is named after where the text
        // stays, so "right" maps to ljust and "left" to rjust. An unknown side gives an empty
        // text.
        if (kvr::eq(side, KVR_S("right"))) how = Just::Left, method = "ljust";
        else if (kvr::eq(side, KVR_S("left"))) how = Just::Right, method = "rjust";
        else if (kvr::eq(side, KVR_S("both"))) how = Just::Center, method = "center";
        else return empty_text();
        if (object q = quick_just(a, w, fc, how); q.is_valid()) return q;
        return call_method(a, nb::str(method), str_descr(method), {w.ptr(), fc.ptr()});
        return empty_text();
    });
    f.def("kvr_countt", "(args: str, counts) -> int", [](handle a, handle x) {
        SW2_FLOAT_RETURNS(a, pyint(0));
        // On a text this counts literal matches that do not overlap: "aa" in "aaaa" gives 2.
        return SW2_CALL(a, "count", x.ptr());
    });
    f.def("kvr_startswith", "(args: str, startswith) -> bool", [](handle a, handle x) {
        SW2_FLOAT_RETURNS(a, bool_obj(false));
        return SW2_CALL(a, "startswith", x.ptr());
    });
    f.def("kvr_endswith", "(args: str, endswith) -> bool", [](handle a, handle x) {
        SW2_FLOAT_RETURNS(a, bool_obj(false));
        return SW2_CALL(a, "endswith", x.ptr());
    });
    f.def("kvr_ltrim", "(args: str, to_strip) -> str", [](handle a, handle x) {
        SW2_FLOAT_RETURNS(a, empty_text());
        // The shortcut covers only whitespace trimming, requested with None. Otherwise `to_strip`
        // is a set of characters, not a prefix: "xyab" with "yx" gives "ab".
        if (x.is_none() && PyUnicode_CheckExact(a.ptr()) && PyUnicode_IS_ASCII(a.ptr()))
            return kvr::take(ascii_strip(a.ptr(), true, false));
        return SW2_CALL(a, "lstrip", x.ptr());
    });
    f.def("kvr_rtrim", "(args: str, to_strip) -> str", [](handle a, handle x) {
        SW2_FLOAT_RETURNS(a, empty_text());
        // Same condition as in kvr_ltrim, with the flags swapped so that only the end is trimmed.
        if (x.is_none() && PyUnicode_CheckExact(a.ptr()) && PyUnicode_IS_ASCII(a.ptr()))
            return kvr::take(ascii_strip(a.ptr(), false, true));
        return SW2_CALL(a, "rstrip", x.ptr());
    });
}

#undef SW2_FLOAT_RETURNS

}  // namespace

// Entry point of the row-wise forms: runs the three groups, then adds concatenation and the type
// tests.
void add_text_rowwise(Formulas &f) {
    add_row_substrings_and_cases(f);
    add_row_search_and_replace(f);
    add_row_padding_and_affixes(f);
    // Concatenation and value type tests.
    f.def("kvr_concat", "(*args: str) -> str", [](nb::tuple args) { return join_texts(args); });
    f.def("kvr_concatenate", "(*args) -> str", [](nb::tuple args) { return join_texts(args); });
    // Subclasses of `str` count as text here, in contrast to the exact-type checks of the quick
    // paths.
    f.def("kvr_istext", "(t: Any) -> bool", [](handle t) { return bool_obj(PyUnicode_Check(t.ptr())); });
    f.def("kvr_isnontext", "(t: Any) -> bool", [](handle t) { return bool_obj(!PyUnicode_Check(t.ptr())); });
    f.def("kvr_isblank", "(t)", [](handle t) { return isblank(t); });
    f.def("kvr_type", "(t: Any) -> str", [](handle t) {
        // The bare class name without its module, so NaN gives "float" and None gives "NoneType".
        return kvr::take(PyObject_GetAttr((PyObject *)Py_TYPE(t.ptr()), KVR_S("__name__").ptr()));
    });
}

}  // namespace sw2::text
