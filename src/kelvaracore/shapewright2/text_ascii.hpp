// Exact native equivalents of str methods on ASCII-only texts (what the
// interpreter's methods give there), for the hot paths of both forms.
#pragma once

#include "text_kernels.hpp"

#include <cstring>

namespace sw2::text {

inline bool ascii(PyObject *o) { return PyUnicode_IS_ASCII(o); }
inline const unsigned char *adata(PyObject *o) { return (const unsigned char *)PyUnicode_DATA(o); }

inline bool a_up(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool a_lo(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool a_dg(unsigned char c) { return c >= '0' && c <= '9'; }
// str.isspace on ASCII: \t \n \v \f \r, the separators 0x1c-0x1f and space.
inline bool a_space(unsigned char c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }
inline char up(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }
inline char low(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

struct Up { char operator()(char c) const { return up(c); } };
struct Low { char operator()(char c) const { return low(c); } };

template <typename F>
inline PyObject *ascii_map(PyObject *o, F f) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    PyObject *r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    const unsigned char *src = adata(o);
    char *dst = (char *)PyUnicode_DATA(r);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = f((char)src[i]);
    return r;
}

inline int ascii_test(PyObject *o, Op op) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const unsigned char *s = adata(o);
    switch (op) {
        case Op::IsLower:
        case Op::IsUpper: {
            bool cased = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (op == Op::IsLower ? a_up(s[i]) : a_lo(s[i])) return 0;
                if (a_up(s[i]) || a_lo(s[i])) cased = true;
            }
            return cased;
        }
        case Op::IsTitle: {
            bool cased = false, prev_cased = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                unsigned char c = s[i];
                if (a_up(c)) {
                    if (prev_cased) return 0;
                    prev_cased = cased = true;
                } else if (a_lo(c)) {
                    if (!prev_cased) return 0;
                    prev_cased = cased = true;
                } else {
                    prev_cased = false;
                }
            }
            return cased;
        }
        default: break;
    }
    if (n == 0) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        bool ok;
        switch (op) {
            case Op::IsAlnum: ok = a_up(c) || a_lo(c) || a_dg(c); break;
            case Op::IsAlpha: ok = a_up(c) || a_lo(c); break;
            case Op::IsDigit:
            case Op::IsNumeric:
            case Op::IsDecimal: ok = a_dg(c); break;
            case Op::IsSpace: ok = a_space(c); break;
            default: ok = false;
        }
        if (!ok) return 0;
    }
    return 1;
}

// capitalize, title and swapcase of an ASCII text.
inline PyObject *ascii_recase(PyObject *o, Op op) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    PyObject *r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    const unsigned char *s = adata(o);
    unsigned char *d = (unsigned char *)PyUnicode_DATA(r);
    if (op == Op::Capitalize) {
        if (n > 0) d[0] = (unsigned char)up((char)s[0]);
        for (Py_ssize_t i = 1; i < n; ++i) d[i] = (unsigned char)low((char)s[i]);
    } else if (op == Op::Swapcase) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = s[i];
            d[i] = a_up(c) ? c + 32 : a_lo(c) ? c - 32 : c;
        }
    } else {  // title
        // Branch-free: a letter after a letter goes to lower case (bit 0x20
        // set), any other letter to upper case (bit cleared).
        unsigned prev_cased = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = s[i];
            unsigned cased = (unsigned)(((c | 0x20u) - 'a') < 26u);
            unsigned bit = cased << 5;
            d[i] = (unsigned char)(prev_cased ? (c | bit) : (c & ~bit));
            prev_cased = cased;
        }
    }
    return r;
}

// o[start:stop:step] of an ASCII text, with the slice already unpacked.
inline PyObject *ascii_slice(PyObject *o, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step) {
    Py_ssize_t len = PySlice_AdjustIndices(PyUnicode_GET_LENGTH(o), &start, &stop, step);
    if (step == 1) return PyUnicode_Substring(o, start, start + len);
    PyObject *r = PyUnicode_New(len, 127);
    if (!r) return nullptr;
    const unsigned char *s = adata(o);
    unsigned char *d = (unsigned char *)PyUnicode_DATA(r);
    for (Py_ssize_t i = 0, at = start; i < len; ++i, at += step) d[i] = s[at];
    return r;
}

// strip() without an argument of an ASCII text (the same object when
// nothing goes, as str.strip gives).
inline PyObject *ascii_strip(PyObject *o, bool left, bool right) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o), a = 0, b = n;
    const unsigned char *s = adata(o);
    if (left) while (a < b && a_space(s[a])) ++a;
    if (right) while (b > a && a_space(s[b - 1])) --b;
    return PyUnicode_Substring(o, a, b);
}

// rjust / ljust / center / zfill of an ASCII text with an ASCII fill
// character, by the str methods' rules.
enum class Just { Right, Left, Center, Zfill };

inline PyObject *ascii_just(PyObject *o, Py_ssize_t width, unsigned char fill, Just how) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (n >= width) return Py_NewRef(o);
    Py_ssize_t marg = width - n, left;
    switch (how) {
        case Just::Right: case Just::Zfill: left = marg; break;
        case Just::Left: left = 0; break;
        default: left = marg / 2 + (marg & width & 1);
    }
    PyObject *r = PyUnicode_New(width, 127);
    if (!r) return nullptr;
    unsigned char *d = (unsigned char *)PyUnicode_DATA(r);
    std::memset(d, how == Just::Zfill ? '0' : fill, (size_t)left);
    std::memcpy(d + left, adata(o), (size_t)n);
    std::memset(d + left + n, fill, (size_t)(marg - left));
    if (how == Just::Zfill && n > 0 && (d[left] == '+' || d[left] == '-')) {
        d[0] = d[left];
        d[left] = '0';
    }
    return r;
}

}  // namespace sw2::text
