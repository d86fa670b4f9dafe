// resolve_all_refs: a copy of a schema with every local reference replaced
// by what it points to, merged with the reference's sibling entries.
//
// The walk keeps its own stack, so a deeply nested document cannot exhaust
// the C stack. It records the targets being expanded on the current chain:
// a reference met again while its target is still being expanded (a tree
// node whose children are nodes) stays a reference, with its siblings
// resolved, so a self-referring schema is expanded once and not without end.
// A document that refers to the same target many times still multiplies, so
// the result is capped at MAX_NODES values.
#include "openapi.hpp"

#include <unordered_map>
#include <vector>

namespace museforge::openapi {
namespace {

constexpr Py_ssize_t MAX_NODES = 1000000;

// One container of the result being filled from its source.
struct Frame {
    nb::object source;   // (key, value) pairs of a dict, or the list copied
    nb::object out;      // the new dict or list
    bool is_dict;
    bool cycle;          // a reference kept as it is: its "$ref" entry is copied unchanged
    size_t expanded;     // targets this frame put on the chain
    Py_ssize_t next = 0;
};

// Calls fn(key, value) for each entry of a dict, over a list of its entries
// that nothing else holds: a key's own hash or comparison may run code that
// changes the dict.
template <typename F> void each_item(nb::handle d, F &&fn) {
    nb::object pairs = items(d);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
        fn(nb::handle(PyTuple_GET_ITEM(pair, 0)), nb::handle(PyTuple_GET_ITEM(pair, 1)));
    }
}

// A reference's expansion: {**target, **siblings}, the target read as a
// mapping, then every entry of the reference except its "$ref" (a sibling
// keeps the target's key position). `levels` maps each key to the number of
// targets expanded where its value came from: the target's own entries are
// at `level`, siblings keep theirs.
nb::object merge(nb::handle target, nb::handle reference, nb::dict &levels, long level) {
    if (!PyDict_Check(target.ptr()) && !has_attr(target, "keys")) {
        nb::object type_name = kvr::own(nb::handle((PyObject *)Py_TYPE(target.ptr())).attr("__name__"));
        kvr::raise_obj(PyExc_TypeError, fcat({S("'"), type_name, S("' object is not a mapping")}));
    }
    nb::dict merged, merged_levels;
    kvr::checked(PyDict_Update(merged.ptr(), target.ptr()));
    nb::object at = nb::int_(level);
    each_item(merged, [&](nb::handle key, nb::handle) { merged_levels[key] = at; });
    nb::object ref_key = S("$ref");
    each_item(reference, [&](nb::handle key, nb::handle value) {
        if (eq(key, ref_key)) return;
        merged[key] = value;
        merged_levels[key] = kvr::take(PyObject_GetItem(levels.ptr(), key.ptr()));
    });
    levels = merged_levels;
    return merged;
}

class Resolver {
public:
    explicit Resolver(nb::handle root) : root_(nb::borrow(root)) {}

    nb::object run(nb::handle schema) {
        nb::object result = place(schema);
        while (!frames_.empty()) {
            Frame &f = frames_.back();
            Py_ssize_t n = PyList_GET_SIZE(f.source.ptr());
            if (f.next >= n) {
                leave(f.expanded);
                frames_.pop_back();
                continue;
            }
            nb::object item = nb::borrow(PyList_GET_ITEM(f.source.ptr(), f.next++));
            nb::object out = f.out;  // `f` may move once place() pushes a frame
            if (!f.is_dict) {
                nb::object value = place(item);
                kvr::checked(PyList_Append(out.ptr(), value.ptr()));
                continue;
            }
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
            nb::object copy = f.cycle && eq(key, ref_key_) ? count(value) : place(value);
            kvr::checked(PyDict_SetItem(out.ptr(), key.ptr(), copy.ptr()));
        }
        return result;
    }

private:
    nb::object count(nb::handle value) {
        if (++nodes_ > MAX_NODES)
            kvr::raise(PyExc_ValueError, "The schema's references expand to more than 1000000 values");
        return nb::borrow(value);
    }

    // The copy of `value`: a scalar as it is, or a new container whose
    // entries the walk fills later.
    nb::object place(nb::handle value) {
        count(value);
        if (PyList_Check(value.ptr())) {
            nb::list out;
            frames_.push_back(Frame{nb::borrow(value), out, false, false, 0});
            return out;
        }
        if (!PyDict_Check(value.ptr())) return nb::borrow(value);
        // Expand the chain of references that starts here, keeping for each
        // entry the depth of the expansion it came from.
        nb::object current = nb::borrow(value);
        if (!contains(current, ref_key_)) {
            nb::dict out;
            frames_.push_back(Frame{items(current), out, true, false, 0});
            return out;
        }
        nb::dict levels;
        nb::object zero = nb::int_(0);
        each_item(current, [&](nb::handle key, nb::handle) { levels[key] = zero; });
        std::vector<nb::object> targets;
        bool cycle = false;
        while (PyDict_Check(current.ptr()) && contains(current, ref_key_)) {
            nb::object target = target_of(current);
            if (on_chain(target, targets)) {
                cycle = true;
                break;
            }
            targets.push_back(target);
            current = merge(target, current, levels, long(targets.size()));
        }
        // One frame per depth, filling the same dict (its keys placed now, in
        // order): an entry is resolved with the targets of its own depth on
        // the chain, so a sibling that refers to the target it sits beside is
        // expanded and only the target's own content can close a cycle.
        nb::dict out;
        std::vector<nb::list> by_depth(targets.size() + 1);
        each_item(current, [&](nb::handle key, nb::handle entry) {
            out[key] = nb::none();
            size_t depth = nb::cast<size_t>(kvr::take(PyObject_GetItem(levels.ptr(), key.ptr())));
            by_depth.at(depth).append(nb::make_tuple(key, entry));
        });
        for (size_t depth = 0; depth < by_depth.size(); ++depth) {
            if (depth > 0) enter(targets[depth - 1]);
            frames_.push_back(Frame{by_depth[depth], out, true, cycle, depth > 0 ? size_t(1) : size_t(0)});
        }
        return out;
    }

    bool on_chain(nb::handle target, const std::vector<nb::object> &pending) const {
        if (chain_.count(target.ptr())) return true;
        for (const nb::object &t : pending)
            if (t.is(target)) return true;
        return false;
    }

    // What the reference points to; a new empty dict for a broken reference.
    nb::object target_of(nb::handle reference) {
        return kvr::try_except(
            [&]() -> nb::object {
                nb::object ref = kvr::take(PyObject_GetItem(reference.ptr(), ref_key_.ptr()));
                return helper().attr(KVR_S("resolve_ref"))(ref, root_);
            },
            [](nb::python_error &) -> nb::object { return nb::dict(); });
    }

    void enter(nb::handle target) {
        targets_.push_back(nb::borrow(target));
        ++chain_[target.ptr()];
    }

    void leave(size_t n) {
        for (; n > 0; --n) {
            auto at = chain_.find(targets_.back().ptr());
            if (--at->second == 0) chain_.erase(at);
            targets_.pop_back();
        }
    }

    nb::object root_;
    nb::object ref_key_ = S("$ref");
    std::vector<Frame> frames_;
    std::vector<nb::object> targets_;                // the chain, innermost last (kept alive)
    std::unordered_map<PyObject *, int> chain_;      // the chain's targets by identity
    Py_ssize_t nodes_ = 0;
};

}  // namespace

nb::object resolve_all_refs(nb::handle schema, nb::handle root) {
    return Resolver(root.is_none() ? schema : root).run(schema);
}

}  // namespace museforge::openapi
