// A test-only module exercising every piece of the shared toolkit.
#include <kvr/kvr.hpp>
#include <kvr/files.hpp>
#include <kvr/replies.hpp>

// A nanobind-bound type, as modules use for objects with native state.
struct NativeCounter {
    long n = 0;
};

// Fast-path twins: the same body bound with and without a fast positional path.
static nb::object pair_of(nb::handle a, nb::handle b) { return nb::make_tuple(a, b); }
static nb::object count_values(PyObject *const *, Py_ssize_t n) { return nb::int_(n); }

// A module attribute made on its first read, from a lazily imported name.
static int made_times = 0;
static nb::object make_made() {
    ++made_times;
    return nb::make_tuple(kvr::g("decimal").attr("Decimal")("1.5"), made_times);
}

// An object made once (kvr::Lazy) whose maker calls the module's
// `_made_meanwhile`: a test's function, which may read it again as another
// thread would while the maker runs.
static nb::object make_kept() { return kvr::g("_made_meanwhile")(); }
static nb::object kept_once() {
    static kvr::Lazy kept(make_kept);
    return nb::borrow(kept.get());
}

static void add_context(kvr::Module &mod) {
    mod.imports({
        "import os.path",
        "import json as _json",
        "from typing import Optional, Union as _Union",
        "lazy import decimal",
        "lazy from fractions import Fraction, gcd as _no_such_name",
        "lazy import kvr_not_installed",  // a package this machine lacks
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });
    mod.lazy("made", make_made);
    mod.def("made_times", "()", []() { return made_times; });
    mod.def("kept_once", "()", kept_once);
    mod.def("lookup", "(name)", [](nb::handle name) { return kvr::g(name); });
    // Annotations that read lazy names, one quoted inside another.
    mod.def("hinted", "(x: Fraction, y: Optional['decimal.Decimal'] = None) -> 'Fraction'", [](nb::handle x, nb::handle) {
        return nb::borrow(x);
    });
    mod.def("_import_module", "(name)", [](std::string name) { return kvr::import(name.c_str()); });
    mod.def("lookup_text", "(name)", [](std::string name) { return kvr::g(name.c_str()); });
    mod.def("namespace", "()", []() { return nb::borrow(kvr::module_namespace()); });
    // Wraps the loaded module again and adds a class, as a source adding a
    // class made on first use does.
    mod.def("add_class_later", "()", []() {
        kvr::Module again(nb::borrow<nb::module_>(kvr::import("kelvaracore._kvrtest")));
        kvr::ClassBuilder c(again, "Later");
        return c.finish();
    });
    // The bindings one import row stands for: [(name, module, attr, top)].
    mod.def("read_import_row", "(row)", [](std::string row) {
        std::vector<std::string> w = kvr::detail::words(row);
        size_t first = !w.empty() && w[0] == "lazy" ? 1 : 0;
        nb::list out;
        for (const kvr::detail::Binding &b : kvr::detail::read_import_row(row.c_str(), w, first))
            out.append(nb::make_tuple(b.name, b.module, b.attr, b.top));
        return out;
    });
    mod.def("log_module", "(level, msg, exc_info=False)", [](std::string level, nb::handle msg, bool exc_info) {
        kvr::log(level.c_str(), msg, exc_info);
    });
    mod.def("log_to", "(logger, level, msg)", [](nb::handle logger, std::string level, std::string msg) {
        kvr::log(logger, level.c_str(), msg);
    });
    // Logs with the traceback of an error caught in C++.
    mod.def("log_failure", "(fn)", [](nb::handle fn) {
        kvr::try_except([&] { fn(); }, [](nb::python_error &) { kvr::log("error", "it failed", true); });
    });
    mod.def("nap", "(seconds)", [](nb::handle seconds) { kvr::sleep_hook(seconds); });
    mod.def("clock", "()", []() { return kvr::now_hook(); });
    mod.def("reading", "()", []() { return kvr::monotonic_hook(); });
    // Seconds since a monotonic reading (a float) or a time stamp (anything else).
    mod.def("since", "(start)", [](nb::handle start) {
        return PyFloat_Check(start.ptr()) ? kvr::seconds_since(nb::cast<double>(start)) : kvr::seconds_since(start);
    });
    // (True, d[key]) or (False, None): a lookup that may find nothing.
    mod.def("dict_found", "(d: dict, key)", [](nb::dict d, nb::handle key) {
        nb::object hit = kvr::found(PyDict_GetItemWithError(d.ptr(), key.ptr()));
        return hit.is_valid() ? nb::make_tuple(true, hit) : nb::make_tuple(false, nb::none());
    });
    mod.def("unpack", "(value, n: int)", [](nb::handle value, size_t n) {
        nb::list out;
        for (nb::object &item : kvr::unpack(value, n)) out.append(item);
        return out;
    });
    // The same through the fixed-count form (n is 2 or 3), as structured bindings take it.
    mod.def("unpack_fixed", "(value, n: int)", [](nb::handle value, int n) {
        nb::list out;
        if (n == 2) {
            auto [a, b] = kvr::unpack<2>(value);
            out.append(a);
            out.append(b);
        } else {
            auto [a, b, c] = kvr::unpack<3>(value);
            out.append(a);
            out.append(b);
            out.append(c);
        }
        return out;
    });
    // (hashable, found, value) of d.get(key), then d.setdefault(key, key) when found is false.
    mod.def("find_or_add_hashable", "(d: dict, key)", [](nb::dict d, nb::handle key) {
        bool hashable;
        nb::object hit = kvr::find_hashable(d, key, hashable);
        if (!hit.is_valid() && hashable) kvr::setdefault_hashable(d, key, key);
        return nb::make_tuple(hashable, hit.is_valid(), hit.is_valid() ? hit : nb::none());
    });
    mod.def("setdefault_hashable", "(d: dict, key, value)", [](nb::dict d, nb::handle key, nb::handle value) {
        return kvr::setdefault_hashable(d, key, value);
    });
    mod.def("format_checked", "(value, spec)", [](nb::handle value, nb::handle spec) {
        return kvr::take<nb::str>(PyObject_Format(value.ptr(), spec.ptr()));
    });
    mod.def("truth_checked", "(value)", [](nb::handle value) {
        return kvr::checked(PyObject_IsTrue(value.ptr())) == 1;
    });
    // A pointer result: the UTF-8 text of a str, or the error of one that has none.
    mod.def("utf8_checked", "(value)", [](nb::handle value) {
        Py_ssize_t n = 0;
        const char *u = kvr::checked(PyUnicode_AsUTF8AndSize(value.ptr(), &n));
        return nb::bytes(u, (size_t)n);
    });
    mod.def("pointer_null_without_error", "()", []() { kvr::checked((void *)nullptr); });
    // A NULL result without an error (a misused C-API call) is still an error.
    mod.def("take_null_without_error", "()", []() { return kvr::take(nullptr); });
    // fn(), or None when it raises an error of the Exception family (or of `only`).
    mod.def("call_or_none", "(fn, only=None)", [](nb::handle fn, nb::handle only) -> nb::object {
        if (PyObject *r = PyObject_CallNoArgs(fn.ptr())) return kvr::take(r);
        if (only.is_none()) kvr::discard_exception();
        else kvr::discard_exception(only.ptr());
        return nb::none();
    });
    mod.def("float_repr", "(x: float)", [](double x) { return kvr::float_repr(x); });
    mod.def("capsule_found", "(name: str)", [](std::string name) { return kvr::checked(PyCapsule_Import(name.c_str(), 0)) != nullptr; });
    // The keys of the interpreter's state dict, where native code keeps what is one per interpreter.
    mod.def("interpreter_state_keys", "()", []() {
        PyObject *d = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (!d) kvr::raise(PyExc_RuntimeError, "the interpreter keeps no state dict");
        return kvr::take(PyDict_Keys(d));
    });
    mod.def("hold_bare", "(lock, timeout=3.0)", [](nb::handle lock, double timeout) {
        kvr::TimedLock guard(lock, timeout);
        return true;
    });

    mod.def("pair_plain", "(a, b=2)", pair_of);
    kvr::fast_positional(mod.def("pair_fast", "(a, b=2)", pair_of),
                         [](nb::handle a, nb::handle b) { return pair_of(a, b); });
    mod.def("count_plain", "(*args)", [](nb::tuple args) { return nb::int_(nb::len(args)); });
    kvr::fast_values(mod.def("count_fast", "(*args)", [](nb::tuple args) { return nb::int_(nb::len(args)); }),
                     [](PyObject *const *values, Py_ssize_t n) { return count_values(values, n); });
    mod.def("none_plain", "()", []() { return nb::none(); });
    nb::object none_worded = mod.def("none_worded", "()", []() { return nb::none(); });
    kvr::no_arguments_wording(none_worded);
    nb::object none_fast = mod.def("none_fast", "()", []() { return nb::none(); });
    kvr::fast_positional(none_fast, []() { return nb::none(); });
    kvr::no_arguments_wording(none_fast);
    mod.def("no_arguments_wording_of", "(fn)", [](nb::handle fn) { return kvr::no_arguments_wording(fn); });
}

// Files written whole (files.hpp): `how` names the options set, as keywords.
static kvr::WholeFile whole_options(const std::string &mode, nb::dict how, std::string &suffix) {
    kvr::WholeFile w;
    w.mode = mode.c_str();
    if (how.contains("encoding")) w.encoding = how["encoding"];
    if (how.contains("newline")) w.newline = how["newline"];
    // An option not named keeps its default.
    auto flag = [&](const char *name, bool &field) {
        if (how.contains(name)) field = kvr::truthy(how[name]);
    };
    flag("owner_only", w.owner_only);
    flag("keep_mode", w.keep_mode);
    flag("sync", w.sync);
    flag("follow_link", w.follow_link);
    flag("sweep", w.sweep);
    if (how.contains("temp_suffix")) {
        suffix = nb::cast<std::string>(how["temp_suffix"]);
        w.temp_suffix = suffix.c_str();
    }
    return w;
}

static void add_files(kvr::Module &mod) {
    mod.def("write_file_whole", "(os, path, data, mode='w', **how)",
            [](nb::handle os, nb::handle path, nb::handle data, std::string mode, nb::dict how) {
                std::string suffix;
                kvr::write_file_whole(os, path, data, whole_options(mode, how, suffix));
            });
    mod.def("stream_file_whole", "(os, path, write, mode='w', **how)",
            [](nb::handle os, nb::handle path, nb::handle write, std::string mode, nb::dict how) {
                std::string suffix;
                kvr::stream_file_whole(os, path, [&](nb::handle f) { write(f); }, whole_options(mode, how, suffix));
            });
    mod.def("fill_file_whole", "(os, path, fill, **how)",
            [](nb::handle os, nb::handle path, nb::handle fill, nb::dict how) {
                std::string suffix;
                kvr::fill_file_whole(os, path, [&](nb::handle tmp) { fill(tmp); },
                                     whole_options("w", how, suffix));
            });
    mod.def("whole_name_max", "(os, folder, **how)", [](nb::handle os, nb::handle folder, nb::dict how) {
        std::string suffix;
        return nb::int_(kvr::whole_name_max(os, folder, whole_options("w", how, suffix)));
    });
}

// A call from a frame that holds a reference and may not unwind (noexcept).
PyObject *held_call(PyObject *fn) noexcept {
    nb::list held;  // released when the frame is left
    return PyObject_CallNoArgs(fn);
}

// A native library's state half made while it calls back into Python: a
// static holder of an interpreter reference, filled as the call starts and
// emptied as it ends, and released by the holder's destructor at the
// process's end (as a module's set-up may fill such a holder, calling the
// interpreter for each entry). A thread left inside the call at the exit
// leaves the reference to that destructor.
struct HalfMade {
    PyObject *held = nullptr;
    ~HalfMade() { Py_XDECREF(held); }
};
HalfMade half_made;

// A native library's exit function, run by the C library's exit: it makes
// the file its path names, so a test sees whether the exit ran it.
std::string c_exit_mark;
void make_c_exit_mark() {
    if (FILE *f = fopen(c_exit_mark.c_str(), "w")) fclose(f);
}

PyObject *half_made_call(PyObject *fn) {
    PyObject *entry = Py_BuildValue("(s)", "entry");  // a new tuple: its release frees it
    if (!entry) return nullptr;
    Py_XSETREF(half_made.held, entry);
    PyObject *r = PyObject_CallNoArgs(fn);
    Py_CLEAR(half_made.held);
    return r;
}

KVR_MODULE(_kvrtest, m) {
    kvr::Module mod(m);
    add_context(mod);
    add_files(mod);
    // A child started on the calling thread (its Popen given back).
    mod.def("start_child", "(args, **kwargs)", [](nb::handle args, nb::dict kwargs) {
        return kvr::start_child(kvr::import_attr("subprocess", "Popen"), args, kwargs);
    });

    mod.def("f", "(a)", [](nb::handle a) { return nb::borrow(a); });
    mod.def("g", "(a, b=2, *args, c, d=4, **kw) -> tuple",
            [](nb::handle a, nb::handle b, nb::tuple args, nb::handle c, nb::handle d, nb::dict kw) {
                return nb::make_tuple(a, b, args, c, d, kw);
            }, "Return every argument as bound.");
    mod.def("h", "(x: int, y: str | None = None) -> list[str]",
            [](int x, nb::handle y) { return nb::make_tuple(x, y); });

    kvr::ClassBuilder point(mod, "Point");
    point.doc("A point.")
        .attr("cache", nb::dict())
        .attr("__secret", 7)
        .def("__init__", "(self, x, y=0, *, label='p')",
             [](nb::handle self, nb::handle x, nb::handle y, nb::handle label) {
                 self.attr(KVR_S("x")) = x;
                 self.attr(KVR_S("y")) = y;
                 self.attr(KVR_S("label")) = label;
             })
        .def("name", "(self) -> str", [](nb::handle) { return KVR_S("point"); })
        .def("describe", "(self) -> str", [](nb::handle self) {
            return kvr::fstr(self.attr("name")()) + "(" + kvr::fstr(self.attr("x")) + ")";
        })
        .def_static("origin", "()", [mod_obj = nb::object(m)]() {
            return mod_obj.attr("Point")(0, 0);
        })
        .def_class("make", "(cls, x)", [](nb::handle cls, nb::handle x) { return cls(x); })
        .def_property("norm", [](nb::handle self) {
            return nb::cast<double>(self.attr("x")) + nb::cast<double>(self.attr("y"));
        }, "Sum of coordinates.", "float")
        .def_property("tag", [](nb::handle self) { return self.attr("label"); },
                      [](nb::handle self, nb::handle v) { self.attr("label") = v; });
    point.finish();

    // Class attributes that hold module names bound on first read.
    kvr::ClassBuilder records(mod, "records");
    records.attr_from_global("Fraction")
        .attr_from_global("Number", "Fraction")
        .attr_from_global("Missing", "kvr_not_installed")
        .attr_from_global("Gone", "_no_such_name")
        .attr_from_global("Undefined", "kvr_no_such_global")
        .attr_from_global("find", "lookup");  // a function: a method of an instance
    records.finish();

    kvr::abstract_class(mod, "Shape")
        .def_abstract("area", "(self) -> float", [](nb::handle) { return 0.0; })
        .def("twice", "(self)", [](nb::handle self) { return self.attr("area")() * nb::int_(2); })
        .finish();

    kvr::facade(mod, "tools", "Tool facade.")
        .def_static("ping", "(*args, **kwargs)", [](nb::tuple, nb::dict) { return std::string("pong"); })
        .finish();

    // A facade whose body declares a member before its refusing __init__.
    kvr::ClassBuilder late(mod, "late_tools");
    late.attr("first", nb::int_(1));
    kvr::refuse_construction(late).finish();
    kvr::facade(mod, "helpers", "Helper facade.", kvr::FacadeWording::UseMethods).finish();
    kvr::ClassBuilder late_helpers(mod, "late_helpers");
    late_helpers.attr("first", nb::int_(1));
    kvr::refuse_construction(late_helpers, kvr::FacadeWording::UseMethods).finish();

    kvr::EnumBuilder(mod, "Color", kvr::EnumMixin::Str)
        .members({"RED", "GREEN"})
        .def("lower", "(self) -> str", [](nb::handle self) {
            std::string s = nb::cast<std::string>(self.attr("value"));
            for (auto &c : s) c = (char)std::tolower((unsigned char)c);
            return s;
        })
        .finish();

    mod.def("capture", "(fn)", [](nb::handle fn) {
        return kvr::try_except(
            [&]() -> nb::object { fn(); return nb::none(); },
            [](nb::python_error &) -> nb::object {
                nb::object info = kvr::import_attr("sys", "exc_info")();
                nb::object text = kvr::import_attr("traceback", "format_exc")();
                return nb::make_tuple(info[1], text);
            });
    });
    mod.def("hold", "(lock, timeout=3.0)", [](nb::handle lock, double timeout) {
        kvr::TimedLock g(lock, timeout, "test lock");
        return true;
    });
    mod.def("checked", "(x)", [](nb::handle x) {
        kvr::check(nb::cast<long>(x) > 0, "must be positive");
        return nb::borrow(x);
    });
    nb::object impl = kvr::function("_double", "(x)", [](nb::handle x) { return x * nb::int_(2); });
    nb::dict names;
    names["_double"] = impl;
    mod.add("fetch", kvr::shim(mod, "fetch", "async def fetch(x):\n    return _double(x)\n", names));
    kvr::ShimSpace space(mod);
    space.def("_triple", "(x)", [](nb::handle x) { return x * nb::int_(3); });
    space.add("_offset", nb::int_(1));
    kvr::ClassBuilder shimmed(mod, "Shimmed");
    shimmed.attr("step", space.static_member("Shimmed", "step",
        "def step(x: int) -> Generator[int, None, None]:\n    yield _triple(x) + _offset + _m.SHIM_BASE\n", "Steps."));
    shimmed.finish();
    mod.add("SHIM_BASE", nb::int_(100));
    mod.def("boom", "(msg)", [](nb::handle msg) -> nb::object {
        kvr::raise_obj(PyExc_ValueError, msg);
    });
    mod.def("fmt", "(v)", [](nb::handle v) { return kvr::fstr(v); });
    // str(text) through C++ text (kvr::text keeps lone surrogates) and back:
    // by kvr::S, or by nanobind's str of a C string, which takes UTF-8 only.
    mod.def("text_through_cpp", "(text, way)", [](nb::handle text, std::string way) -> nb::object {
        std::string t = kvr::text(text);
        if (way == "S") return kvr::S(t);
        return nb::str(t.c_str());
    });
    mod.def("has_attr", "(obj, name)", [](nb::handle obj, std::string name) {
        return kvr::has_attr(obj, name.c_str());
    });
    mod.def("read_text", "(path)", [](nb::handle path) { return kvr::read_text(path); });
    mod.def("close_quietly_during", "(obj, fn)", [](nb::handle obj, nb::handle fn) {
        kvr::AtExit closer(obj, "close");
        fn();
    });
    // Several clean-ups in one native call.
    mod.def("close_each_quietly", "(objs)", [](nb::handle objs) {
        for (nb::handle obj : objs) kvr::call_quietly(obj, "close");
    });
    mod.def("env", "(name)", [](std::string name) { return kvr::getenv(name.c_str()); });
    // Calls `fn` through the vectorcall protocol with any objects as keyword
    // names, as a C caller may.
    // What a daemon thread may be running when the interpreter exits: native
    // work with the GIL given up, a call that gives it up below a native frame.
    mod.def("unlocked_spin", "(n)", [](long n) {
        kvr::Unlocked unlocked;
        volatile long x = 0;
        for (long i = 0; i < n; ++i) x = x + i;
    });
    mod.def("held_call", "(fn)", [](nb::handle fn) { return kvr::take(held_call(fn.ptr())); });
    mod.def("mark_at_c_exit", "(path)", [](std::string path) {
        c_exit_mark = std::move(path);
        atexit(make_c_exit_mark);
    });
    // fn() with only its KeyError handled: anything else rethrown as caught.
    mod.def("key_error_handled", "(fn)", [](nb::handle fn) -> nb::object {
        return kvr::try_except([&]() -> nb::object { return fn(); }, [](nb::python_error &e) -> nb::object {
            if (!e.matches(PyExc_KeyError)) throw;
            return nb::str("handled");
        });
    });
    mod.def("half_made_call", "(fn)", [](nb::handle fn) { return kvr::take(half_made_call(fn.ptr())); });
    // A callback through the binding library's own dispatch, as a nanobind
    // function or method calls back into Python: no toolkit native call
    // around it, and no frame of the module's with anything to clean up, so
    // the first native frames an unwinding meets are the runtime's.
    m.def("runtime_call", [](nb::handle fn) {
        PyObject *r = PyObject_CallNoArgs(fn.ptr());
        if (!r) kvr::throw_pending();
        Py_DECREF(r);
    });
    mod.def("vcall", "(fn, args, kwnames)", [](nb::handle fn, nb::tuple args, nb::tuple kwnames) {
        std::vector<PyObject *> a;
        for (nb::handle h : args) a.push_back(h.ptr());
        size_t npos = a.size() - nb::len(kwnames);
        PyObject *r = PyObject_Vectorcall(fn.ptr(), a.data(), npos, nb::len(kwnames) ? kwnames.ptr() : nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    mod.def("posonly", "(a, /, b=1, **kw)", [](nb::handle a, nb::handle b, nb::dict kw) {
        return nb::make_tuple(a, b, kw);
    });
    mod.def("typed", "(d, s)", [](nb::dict d, nb::str s) { return nb::make_tuple(nb::len(d), s); });
    {
        std::string params = "(";
        for (int i = 0; i < 40; ++i) params += (i ? ", p" : "p") + std::to_string(i) + (i >= 30 ? "=None" : "");
        params += ", *rest, k=0, **kw)";
        mod.def("wide", params, [](const kvr::Call &c) {
            nb::list out;
            for (size_t i = 0; i < c.count; ++i) out.append(c[i]);
            return out;
        });
    }
    // A function of the parameter list `params` made in this module's
    // namespace, returning its arguments, to compare with a Python def.
    mod.def("made_with", "(params)", [](std::string params) {
        return kvr::function("made", params, [](const kvr::Call &c) {
            nb::list out;
            for (size_t i = 0; i < c.count; ++i) out.append(c[i]);
            return out;
        }, kvr::module_namespace());
    });
    // A function made while the program runs, whose default is `value`.
    mod.def("make_fn", "(value)", [](nb::handle value) {
        nb::dict g;
        g["_value"] = value;
        return kvr::function("made", "(x=_value)", [](nb::handle x) { return nb::borrow(x); }, g);
    });
    // The blocking gateway with the client given (the requests module, or a
    // Session kept for several calls).
    mod.def("gateway_via", "(client, call: str, method: str, url, **kwargs)",
            [](nb::handle client, std::string call, std::string method, nb::handle url, nb::dict kwargs) {
                kvr::ReplyCall c{call.c_str()};
                return kvr::bounded_request(c, client, method.c_str(), url, kwargs);
            });
    // The asynchronous gateway: a GET of `url` by the gateway's client, its
    // status code, within `timeout` seconds.
    kvr::ShimSpace reply_shims(mod);
    kvr::add_async_reply_shims(reply_shims);
    mod.add("async_get", reply_shims.function_of("async_get", "async_get",
                                                 "async def async_get(url, timeout):\n"
                                                 "    async def get():\n"
                                                 "        async with _async_client(timeout=timeout) as client:\n"
                                                 "            reply = await _send(client, 'GET', url, 'The probe', None, None, None)\n"
                                                 "            await reply.aclose()\n"
                                                 "            return reply.status_code\n"
                                                 "    return await _within(timeout, get(), 'The probe')\n"));
    mod.def("call_quietly", "(obj, method, arg)", [](nb::handle obj, std::string method, nb::handle arg) {
        kvr::call_quietly(obj, method.c_str(), arg);
    });
    mod.def("capture_cast", "(x)", [](nb::handle x) {
        return kvr::try_except(
            [&]() -> nb::object { return nb::int_(nb::cast<long>(x)); },
            [](nb::python_error &e) -> nb::object { return nb::borrow(e.value()); });
    });
    mod.def("capture_key", "(x)", [](nb::handle x) {
        return kvr::try_except(
            PyExc_KeyError, [&]() -> nb::object { return nb::int_(nb::cast<long>(x)); },
            [](nb::python_error &e) -> nb::object { return nb::borrow(e.value()); });
    });
    // Lookups used straight as objects, the way module code writes them:
    // `obj.x`, `obj["k"]` or `obj[0]` returned, passed, packed, appended,
    // assigned or kept with kvr::own.
    nb::class_<NativeCounter>(m, "NativeCounter")
        .def(nb::init<>())
        .def("add", [](NativeCounter &c, long k) { return c.n += k; })
        .def_rw("n", &NativeCounter::n)
        .def_prop_ro("twice", [](NativeCounter &c) { return 2 * c.n; })
        .def_static("zero", []() { return 0L; });
    // A native function that ends the process (std::terminate) when called,
    // made on request and never bound here: what the native sweep must notice.
    mod.def("make_terminator", "()", []() {
        return kvr::function("terminate", "(x=None)", [](nb::handle) { std::terminate(); });
    });
    mod.def("return_attr", "(obj)", [](nb::handle obj) { return obj.attr("x"); });
    mod.def("return_item", "(obj)", [](nb::handle obj) { return obj["k"]; });
    mod.def("return_index", "(obj)", [](nb::handle obj) { return obj[0]; });
    mod.def("use_lookup", "(how, obj, sink=None)", [](std::string how, nb::handle obj, nb::handle sink) -> nb::object {
        if (how == "argument") return sink(obj.attr("x"));
        if (how == "keyword") return sink(nb::arg("v") = obj.attr("x"));
        if (how == "tuple") return nb::make_tuple(obj.attr("x"));
        if (how == "two arguments") return sink(obj.attr("x"), obj.attr("y"));
        if (how == "own") return kvr::own(obj[nb::str("k")]);
        if (how == "append") {
            nb::list l;
            l.append(obj.attr(nb::str("x")));
            return l;
        }
        if (how == "assign") {
            sink["k"] = obj.attr("x");
            return nb::none();
        }
        kvr::raise(PyExc_ValueError, how);
    });
    // Two functions of one parameter list: each has its own default.
    mod.def("shared_a", "(x=[])", [](nb::handle x) { return nb::borrow(x); });
    mod.def("shared_b", "(x=[])", [](nb::handle x) { return nb::borrow(x); });
    // Copies made with the toolkit's helpers, then changed.
    mod.def("copy_list_append", "(items, item)", [](nb::handle items, nb::handle item) {
        nb::list l = kvr::new_list(items);
        l.append(item);
        return l;
    });
    mod.def("copy_dict_set", "(items, key, value)", [](nb::handle items, nb::handle key, nb::handle value) {
        nb::dict d = kvr::new_dict(items);
        d[key] = value;
        return d;
    });
    // Version-dependent interpreter calls (cpython.hpp).
    mod.def("bit_length", "(n)", [](nb::handle n) { return kvr::cpython::bit_length(n); });
}
