// The formula compiler: column references and formula function calls are
// rewritten into an expression over the frame (or one row) and the formula
// library, checked, and compiled.
#include "common.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sw {

namespace {

// Character access to an interpreter str.
struct Text {
    // This reference keeps the str alive, and with it the character buffer that data points into.
    nb::object obj;
    int kind;
    const void *data;
    Py_ssize_t n;
    explicit Text(nb::handle s) : obj(nb::borrow(s)) {
        // The type check has to come first, because the PyUnicode macros below do not check their
        // argument.
        if (!PyUnicode_Check(s.ptr())) kvr::raise(PyExc_TypeError, "formula text must be str");
        kind = PyUnicode_KIND(s.ptr());
        data = PyUnicode_DATA(s.ptr());
        n = PyUnicode_GET_LENGTH(s.ptr());
    }
    // There is no bounds check here; callers test the index against n first.
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    Py_ssize_t find(const char *what, Py_ssize_t from) const {
        // The result is an index, or -1 when the text is absent; -2 means that a Python exception
        // is pending.
        Py_ssize_t r = PyUnicode_Find(obj.ptr(), S(what).ptr(), from, n, 1);
        if (r == -2) kvr::throw_pending();
        return r;
    }
    nb::object sub(Py_ssize_t a, Py_ssize_t b) const {
        return kvr::take(PyUnicode_Substring(obj.ptr(), a, b));
    }
};

nb::object join_texts(const nb::list &parts) { return S("").attr("join")(parts); }

bool upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
// Lower-case letters are left out, so "col[" and "abs(" are never taken for formula functions.
bool name_char(Py_UCS4 c) { return upper(c) || (c >= '0' && c <= '9') || c == '.' || c == '_'; }

// Matches of FORMULA_REGEX, left to right without overlap: [start, end) with
// end just past the "(".
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> formula_calls(const Text &t) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> out;
    Py_ssize_t p = 0;
    while (p < t.n) {
        if (!upper(t.at(p))) { ++p; continue; }
        Py_ssize_t q = p + 1;
        while (q < t.n && name_char(t.at(q))) ++q;
        if (q < t.n && t.at(q) == '(') {
            out.emplace_back(p, q + 1);
            // Scanning resumes right after the bracket, so calls nested in the arguments are found
            // as well: "SUM(ABS(1))" gives [0, 4) and [4, 8).
            p = q + 1;
        } else {
            // A run of name characters that is not followed by a bracket is no call, and the scan
            // tries again one character further on.
            ++p;
        }
    }
    return out;
}

// "kvr_" + name with dots as underscores, lower-cased (names are ASCII).
std::string member_name(const std::string &name) {
    std::string m = "kvr_";
    // "DATE.ADD" becomes "kvr_date_add". A dot and an underscore give the same member, so
    // "DATE_ADD" would map there too.
    for (char ch : name) m += ch == '.' ? '_' : (char)((ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch);
    return m;
}

// The catalogue read once per catalogue list: the first record index of every
// formula name, and the library member names that formulas may call. The
// catalogue does not change after the library is loaded; a replaced list is
// read anew.
struct Catalogue {
    // This is an owned reference. While it is held, no other list can take the same address, so
    // comparing pointers is enough to recognise the list.
    PyObject *list = nullptr;
    // The start value matches no real length, so the first call always builds the tables.
    Py_ssize_t size = -1;
    std::unordered_map<std::string, Py_ssize_t> first;
    // Holds both the plain and the "_fast" member for each name, whether or not the library
    // defines the fast one; has_fast asks the library itself.
    std::unordered_set<std::string> members;
    // Checked and compiled expressions by their text (the check depends only
    // on the text and the catalogue); bounded, emptied when full.
    PyObject *compiled = nullptr;
};

// The tables are rebuilt when the list object or its length differs. A record exchanged in place,
// with the length unchanged, is not noticed.
const Catalogue &catalogue() {
    static Catalogue *cat = new Catalogue();
    nb::object arr = kvr::g("ShapewrightC2").attr("arr_fn");
    Py_ssize_t n = length(arr);
    if (arr.ptr() == cat->list && n == cat->size) return *cat;
    // Filling a separate object first means that a bad record, which raises in the loop, leaves
    // the previous tables whole.
    Catalogue fresh;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object rec = kvr::own(arr[i]);
        nb::object name = to_str(kvr::own(rec[1]));
        std::string s = kvr::utf8(name);
        // The first record wins for a repeated name: if records 3 and 7 share one, the map keeps
        // 3, and find_f reads that record.
        if (!fresh.first.count(s)) fresh.first.emplace(s, i);
        std::string m = member_name(s);
        fresh.members.insert(m);
        fresh.members.insert(m + "_fast");
    }
    // arr holds its own reference, so the list survives this release even when it is the same list
    // with a new length.
    Py_XDECREF(cat->list);
    cat->list = Py_NewRef(arr.ptr());
    cat->size = n;
    cat->first = std::move(fresh.first);
    cat->members = std::move(fresh.members);
    // Cached code was checked against the old member set, so it goes when that set is replaced.
    Py_CLEAR(cat->compiled);
    cat->compiled = kvr::take(PyDict_New()).release().ptr();
    return *cat;
}

bool has_fast(const std::string &name) {
    return has_attr(kvr::g("ShapewrightC2"), (member_name(name) + "_fast").c_str());
}

// For a column x, Frame gives df['x'], Row gives _kvr_row['x'], and Removed gives a fixed
// placeholder so that text checks do not see the name.
enum class ColForm { Frame, Row, Removed };

// Copies the text between references and replaces each reference. In Frame form, "col[a]+1" has
// open 0 and close 5, so it becomes "df['a']" followed by the rest, "+1".
nb::object column_pass(nb::handle formula, ColForm form, const char *missing_close) {
    Text t(formula);
    nb::list parts;
    Py_ssize_t pos = 0;
    for (;;) {
        Py_ssize_t open = t.find("col[", pos);
        if (open < 0) break;
        // The first closing bracket ends the name, so a column name that contains "]" cannot be
        // written in full.
        Py_ssize_t close = t.find("]", open + 4);
        if (close < 0) kvr::raise(PyExc_AttributeError, missing_close);
        parts.append(t.sub(pos, open));
        if (form == ColForm::Removed) {
            parts.append(S("_col_name_"));
        } else {
            parts.append(S(form == ColForm::Frame ? "df[" : "_kvr_row["));
            // repr quotes and escapes the name, so a name with a quote in it is still one text
            // literal, the form check_node requires as a subscript.
            parts.append(nb::repr(t.sub(open + 4, close)));
            parts.append(S("]"));
        }
        pos = close + 1;
    }
    // Every replacement moves pos past zero, so zero means that no reference was found and the
    // formula is returned as it came.
    if (pos == 0) return nb::borrow(formula);
    parts.append(t.sub(pos, t.n));
    return join_texts(parts);
}

// Given a catalogued ABS, "ABS(1)" becomes "ShapewrightC2.kvr_abs(1)". In fast form, with PANDAS
// and 10 rows, it becomes "ShapewrightC2.kvr_abs_fast('PANDAS', 10,1)". A formula without calls
// returns before the catalogue is read.
nb::object function_pass(nb::handle engine, nb::handle row_count, nb::handle formula, bool use_fast) {
    Text t(formula);
    auto calls = formula_calls(t);
    if (calls.empty()) return nb::borrow(formula);
    const Catalogue &cat = catalogue();
    nb::object fast_tail;
    // The trailing comma joins the two leading arguments to the formula's own; for a call without
    // arguments it is still valid Python before the closing bracket.
    if (use_fast) fast_tail = fcat({S("_fast('"), engine_text(engine), S("', "), to_str(row_count), S(",")});
    nb::list parts;
    Py_ssize_t pos = 0;
    for (auto &c : calls) {
        std::string name = kvr::utf8(t.sub(c.first, c.second - 1));
        // The matched range includes the opening bracket, which is cut off for the lookup. One
        // unknown name stops the whole rewrite.
        if (!cat.first.count(name)) kvr::raise(PyExc_NameError, "Unknown function " + name + ". ");
        parts.append(t.sub(pos, c.first));
        std::string member = member_name(name);
        if (use_fast) {
            parts.append(S("ShapewrightC2." + member));
            parts.append(fast_tail);
        } else {
            parts.append(S("ShapewrightC2." + member + "("));
        }
        pos = c.second;
    }
    parts.append(t.sub(pos, t.n));
    return join_texts(parts);
}

// Works on a copy that is thrown away and only raises or returns. Column names are taken out
// first, so a column called "import" is accepted. The function pass also raises NameError for
// names outside the catalogue.
void validate(nb::handle formula) {
    nb::object copy = column_pass(formula, ColForm::Removed, "Formula does not have closing ] for col[");
    copy = function_pass(kvr::g("KVREng").attr("PANDAS"), nb::int_(-1), copy, false);
    // Dropping quotes, pluses, blanks and line ends joins text written in pieces: 'imp' + 'ort' is
    // tested as import. A rule text that contained one of these characters could therefore never
    // match.
    for (const char *gone : {"'", "\"", "\n", "+", " "}) copy = copy.attr("replace")(S(gone), S(""));
    struct Rule {
        std::vector<const char *> texts;
        const char *message;
    };
    static const Rule rules[] = {
        {{".__", "__.", ")__", "__("}, "Accessing private members with __ is not supported"},
        {{"import"}, "Importing libraries is not supported"},
        {{"ast."}, "Using ast is not supported"},
        {{"lambda"}, "Using lambda functions is not supported"},
        {{"eval("}, "Using eval is not supported"},
        {{"exec("}, "Using exec is not supported"},
    };
    // These are plain substring tests, so a text literal such as 'important' is refused as well.
    // The first match decides the message.
    for (const Rule &r : rules)
        for (const char *text : r.texts)
            if (contains(copy, S(text))) kvr::raise(PyExc_RuntimeError, r.message);
}

// --- The allow-list of compiled formulas ------------------------------------

const char *const FORMULA_NOT_ALLOWED =
    "Formula may only use formula functions, column references, literals and operators";

bool is_name(nb::handle node, const char *id) {
    return node_kind(node) == "Name" && eq(node.attr("id"), S(id));
}

bool text_constant(nb::handle node) {
    return node_kind(node) == "Constant" && PyUnicode_Check(node.attr("value").ptr());
}

const std::unordered_set<std::string> &operator_nodes() {
    // Load is listed because iter_child_nodes also yields the context node of names, tuples and
    // lists.
    static const std::unordered_set<std::string> ops = {
        "Load", "Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "LShift", "RShift", "BitOr", "BitXor",
        "BitAnd", "And", "Or", "Not", "Invert", "UAdd", "USub", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE",
        "Is", "IsNot", "In", "NotIn"};
    return ops;
}

// Walks the tree and returns quietly for allowed nodes. A kind that no branch names, such as a
// lambda, a comprehension or an attribute outside a call, reaches the final raise, so new syntax
// stays refused until it is added here.
void check_node(nb::handle node, const Catalogue &cat) {
    std::string k = node_kind(node);
    if (k == "Constant") {
        nb::object v = node.attr("value");
        PyObject *p = v.ptr();
        // Other constants, such as bytes and the ellipsis, are refused.
        if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyComplex_Check(p) ||
            PyUnicode_Check(p))
            return;
        kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
    }
    if (k == "Name") {
        // Other bare names meet the evaluation's own NameError; the names the
        // evaluation binds may only appear where the compiler writes them.
        nb::object id = node.attr("id");
        for (const char *bound : {"df", "_kvr_row", "ShapewrightC2"})
            if (eq(id, S(bound))) kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
        // Names are compared after NFKC folding, so a look-alike spelling of
        // a double-underscore name reaches here as that name.
        if (truthy(id.attr("startswith")(S("__")))) kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
        return;
    }
    if (k == "Subscript") {
        nb::object value = node.attr("value");
        // Returns without visiting the children: the Name branch would refuse df and _kvr_row,
        // which are accepted only in this position with a literal column name.
        if ((is_name(value, "df") || is_name(value, "_kvr_row")) && text_constant(node.attr("slice"))) return;
        kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
    }
    if (k == "Call") {
        nb::object func = node.attr("func");
        if (node_kind(func) == "Name") {
            // A name the formula language does not know (abs, len): the
            // evaluation reports it as undefined.
            check_node(func, cat);
            // Only the values are visited, because the keyword node itself is not an allowed kind.
            for (nb::handle kw : node.attr("keywords")) check_node(kw.attr("value"), cat);
        } else if (node_kind(func) != "Attribute" || !is_name(func.attr("value"), "ShapewrightC2") ||
                   !cat.members.count(kvr::utf8(func.attr("attr"))) || length(node.attr("keywords")) != 0) {
            kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
        }
        // Arguments are checked for both kinds of call, so nested calls obey the same rules.
        for (nb::handle a : node.attr("args")) check_node(a, cat);
        return;
    }
    if (k == "Expression" || k == "Tuple" || k == "List" || k == "BinOp" || k == "BoolOp" || k == "UnaryOp" ||
        k == "Compare" || k == "IfExp" || operator_nodes().count(k)) {
        static kvr::Lazy children("ast", "iter_child_nodes");
        for (nb::handle child : children(node)) check_node(child, cat);
        return;
    }
    kvr::raise(PyExc_RuntimeError, FORMULA_NOT_ALLOWED);
}

nb::object replace_column_names(nb::handle formula, nb::handle use_fast, nb::handle remove) {
    // use_fast takes precedence: when both flags are set, the names are kept and the frame form is
    // written.
    ColForm form = truthy(use_fast) ? ColForm::Frame : truthy(remove) ? ColForm::Removed : ColForm::Row;
    return column_pass(formula, form, "Formula does not have closing ] for col[");
}

nb::object replace_function_names(nb::handle engine, nb::handle row_count, nb::handle formula, nb::handle use_fast) {
    return function_pass(engine, row_count, formula, truthy(use_fast));
}

nb::object find_f(nb::handle f_name) {
    const Catalogue &cat = catalogue();
    nb::object name = to_str(f_name);
    auto it = cat.first.find(kvr::utf8(name));
    if (it == cat.first.end()) return nb::none();
    nb::object rec = kvr::own(kvr::g("ShapewrightC2").attr("arr_fn")[it->second]);
    nb::object f = kvr::g("KVRFunction")(rec);
    // The comparison is with the argument itself, not its text, so a value that merely prints like
    // a formula name can still give None.
    if (!eq(f.attr("name"), f_name)) return nb::none();
    return f;
}

// Looks at the library alone, so a name need not be in the catalogue to give true.
bool has_fast_f(nb::handle f_name) {
    nb::object lowered = to_str(f_name).attr("replace")(S("."), S("_")).attr("lower")();
    return has_attr(kvr::g("ShapewrightC2"), add(add(S("kvr_"), lowered), S("_fast")));
}

}  // namespace

nb::object convert(nb::handle engine, nb::handle row_count, nb::handle formula, bool use_fast) {
    // The check runs on the formula as written, before real column names enter the text as
    // literals. In row form, "ABS(col[a])" then becomes "ShapewrightC2.kvr_abs(_kvr_row['a'])".
    validate(formula);
    nb::object cols = column_pass(formula, use_fast ? ColForm::Frame : ColForm::Row,
                                  "Formula does not have closing ] for col[");
    return function_pass(engine, row_count, cols, use_fast);
}

bool all_have_fast(nb::handle formula) {
    Text t(formula);
    auto calls = formula_calls(t);
    // A formula without function calls, such as "col[a]+1", counts as fast because its operators
    // work on whole columns.
    if (calls.empty()) return true;
    const Catalogue &cat = catalogue();
    for (auto &c : calls) {
        std::string name = kvr::utf8(t.sub(c.first, c.second - 1));
        // An unknown name does not decide the answer here; convert raises NameError for it.
        if (!cat.first.count(name)) continue;
        if (!has_fast(name)) return false;
    }
    return true;
}

// Parses, checks, then compiles. A refused expression raises before the store, so the cache holds
// only code that passed check_node.
nb::object compile_checked(nb::handle expression) {
    static kvr::Lazy only_ast("ast", "PyCF_ONLY_AST");
    // This call comes before any cache access: it creates the dictionary on first use and drops
    // code that was checked against an earlier list.
    const Catalogue &cat = catalogue();
    // A subclass of str may define its own hash and equality, so only exact str objects serve as
    // keys.
    bool cacheable = PyUnicode_CheckExact(expression.ptr());
    if (cacheable) {
        PyObject *hit = PyDict_GetItemWithError(cat.compiled, expression.ptr());
        // The dictionary owns the entry and hands out a borrowed reference, so the result takes
        // one of its own. A null without a pending exception is simply a miss.
        if (hit) return nb::borrow(hit);
        kvr::throw_if_error();
    }
    nb::object builtins = nb::borrow(PyEval_GetBuiltins());
    nb::object compile = builtins.attr("__getitem__")("compile");
    nb::object tree = compile(expression, "<formula>", "eval", *only_ast);
    check_node(tree, cat);
    // Compiles the tree that was just checked instead of parsing the text again, so the code
    // matches what check_node saw.
    nb::object code = compile(tree, "<formula>", "eval");
    if (cacheable) {
        // At 256 entries the whole cache is emptied before the new one goes in, so it never holds
        // more than 256. Code already handed out lives on through its own references.
        if (PyDict_GET_SIZE(cat.compiled) >= 256) PyDict_Clear(cat.compiled);
        kvr::checked(PyDict_SetItem(cat.compiled, expression.ptr(), code.ptr()));
    }
    return code;
}

namespace {

nb::object convert_to_pandas_function(nb::handle engine, nb::handle row_count, nb::handle formula,
                                      nb::handle use_fast) {
    return convert(engine, row_count, formula, truthy(use_fast));
}

}  // namespace

void add_compiler(kvr::ClassBuilder &c) {
    c.def_static("_convert_to_pandas_function",
                 "(engine: KVREng, row_count: int, formula_str: str, use_fast: bool = False) -> str",
                 convert_to_pandas_function,
                 "Validate a formula and rewrite it into an expression over the frame (or one row) and the formula "
                 "library.");
    c.def_static("_validate_eval", "(formula: str)", validate,
                 "Refuse a formula that holds a forbidden construct outside its column references.");
    c.def_static("_replace_column_names_for_pandas",
                 "(formula_str: str, use_fast: bool = False, remove_col_names: bool = False) -> str",
                 replace_column_names, "Rewrite every column reference col[name].");
    c.def_static("_replace_function_names",
                 "(engine: KVREng, row_count: int, formula_str: str, use_fast: bool = False) -> str",
                 replace_function_names, "Rewrite every formula function call into a call of the formula library.");
    c.def_static("_all_f_has_fast", "(formula_str: str) -> bool", all_have_fast,
                 "Whether every catalogued function the formula calls has a vectorised form.");
    c.def_static("_find_f", "(f_name: str)", find_f, "The formula record of a name, or None.");
    c.def_static("_has_fast_f", "(f_name: str) -> bool", has_fast_f,
                 "Whether the formula library has a vectorised member for the name.");
    // Expects the text that _convert_to_pandas_function returns. A raw formula fails here, since
    // col[a] is not an allowed subscript.
    c.def_static("_get_lambda_compiled", "(eval_statement: str)", compile_checked,
                 "Compile a converted formula expression, allowing only formula functions, column\n"
                 "references, literals and operators.");
}

}  // namespace sw
