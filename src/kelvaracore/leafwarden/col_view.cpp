// Column view state: one view state per frame column, kept across frame
// changes by label, with the view positions renumbered 0..n-1.
//
// The refresh and the renumbering run after every step of a local step
// list, so on wide frames they must not be quadratic in columns: existing
// entries are found by label through a map of first occurrences, and the
// renumbering runs on the integer positions (read once, written back where
// they changed) with an ordered index of positions. Positions that are not
// plain integers, labels that cannot be hashed and an entry object standing
// twice in the list take the general walk over the entries' attributes,
// which gives the same result in every case.
#include "common.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

namespace leafwarden {

namespace {

constexpr int MAX_PASSES = 10000;

// bool(a == b) / bool(a > b) / bool(a < b) as the interpreter evaluates them.
bool cmp(nb::handle a, nb::handle b, int op) {
    nb::object r = kvr::take(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truthy(r);
}

void could_not_exit(nb::handle self) { kvr::log(kvr::logger_of(self), "debug", nb::str("Could not exit loop..")); }

// The renumbering over the entries' attributes, pass by pass.
void reorder_walk(nb::handle self, nb::handle entries) {
    nb::handle key = KVR_S("view_index");
    Py_ssize_t n = length(entries);
    for (Py_ssize_t v = 0; v < n; ++v) {
        nb::object target = nb::int_(v);
        int passes = 0;
        for (;;) {
            if (++passes > MAX_PASSES) {
                could_not_exit(self);
                return;
            }
            Py_ssize_t found = 0;
            nb::object next;
            for (nb::handle e : entries) {
                nb::object vi = e.attr(key);
                if (cmp(vi, target, Py_EQ)) ++found;
                if (cmp(vi, target, Py_GT)) {
                    if (!next.is_valid() || cmp(vi, next.attr(key), Py_LT)) next = nb::borrow(e);
                }
            }
            if (found == 0) {
                if (next.is_valid()) next.attr(key) = target;
                else nb::object(entries[n - 1]).attr(key) = target;
                continue;
            }
            if (found > 1) {
                bool seen = false;
                nb::object after = nb::int_(v + 1);
                for (nb::handle e : entries) {
                    if (!cmp(e.attr(key), target, Py_EQ)) continue;
                    if (!seen) seen = true;
                    else e.attr(key) = after;
                }
                continue;
            }
            break;
        }
    }
}

// The same renumbering on integer positions. False when the entries need
// the general walk (a position that is not a plain int of 64 bits, or an
// entry object that stands twice in the list); nothing is changed then.
bool reorder_int(nb::handle self, nb::handle entries) {
    nb::handle key = KVR_S("view_index");
    std::vector<nb::object> objs;
    std::vector<int64_t> pos;
    std::unordered_set<PyObject *> seen;
    for (nb::handle e : entries) {
        if (!seen.insert(e.ptr()).second) return false;
        nb::object vi = e.attr(key);
        if (!PyLong_CheckExact(vi.ptr())) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(vi.ptr(), &overflow);
        if (overflow) return false;
        kvr::throw_if_error(x == -1);
        objs.push_back(nb::borrow(e));
        pos.push_back((int64_t)x);
    }
    const int64_t n = (int64_t)pos.size();
    std::vector<int64_t> start = pos;
    // position -> the entries holding it, in list order
    std::map<int64_t, std::set<int64_t>> at;
    for (int64_t i = 0; i < n; ++i) at[pos[i]].insert(i);
    auto move = [&](int64_t i, int64_t to) {
        auto it = at.find(pos[i]);
        it->second.erase(i);
        if (it->second.empty()) at.erase(it);
        pos[i] = to;
        at[to].insert(i);
    };
    bool gave_up = false;
    for (int64_t v = 0; v < n && !gave_up; ++v) {
        int passes = 0;
        for (;;) {
            if (++passes > MAX_PASSES) {
                gave_up = true;
                break;
            }
            auto here = at.find(v);
            size_t found = here == at.end() ? 0 : here->second.size();
            if (found == 0) {
                auto up = at.upper_bound(v);
                move(up != at.end() ? *up->second.begin() : n - 1, v);
                continue;
            }
            if (found > 1) {
                std::vector<int64_t> later(std::next(here->second.begin()), here->second.end());
                for (int64_t i : later) move(i, v + 1);
                continue;
            }
            break;
        }
    }
    for (int64_t i = 0; i < n; ++i)
        if (pos[i] != start[i]) objs[(size_t)i].attr(key) = nb::int_(pos[i]);
    if (gave_up) could_not_exit(self);
    return true;
}

void reorder(nb::handle self) {
    nb::object entries = worksheet(self).attr("col_view_stat_list");
    if (!reorder_int(self, entries)) reorder_walk(self, entries);
}

void reset(nb::handle self) {
    if (truthy(self.attr("running_on_node"))) return;
    nb::object ws = worksheet(self);
    nb::object entries = ws.attr("col_view_stat_list");
    entries.attr("clear")();  // the same list, emptied
    nb::object df = ws.attr("df");
    kvr::check(!df.is_none());
    nb::object cls = kvr::g("ColViewStat");
    Py_ssize_t i = 0;
    for (nb::handle label : df.attr("columns"))
        entries.attr("append")(cls(nb::arg("col_name") = label, nb::arg("view_index") = i++));
}

void refresh(nb::handle self) {
    if (truthy(self.attr("running_on_node"))) return;
    nb::object ws = self.attr("leafbook");
    if (ws.is_none()) return;
    // A worksheet whose frame field is gone (a reset that failed half way)
    // counts as one without a frame.
    if (!has_attr(ws, "df")) return;
    nb::object df = ws.attr("df");
    if (df.is_none()) return;

    nb::object old = ws.attr("col_view_stat_list");
    nb::handle name_key = KVR_S("col_name");
    // The entries' labels, read once; the first entry of each label is
    // found through `first` (equal labels hash alike).
    std::vector<std::pair<nb::object, nb::object>> named;
    nb::dict first;
    bool all_hashable = true;
    for (nb::handle e : old) {
        nb::object name = e.attr(name_key);
        named.emplace_back(name, nb::borrow(e));
        if (!all_hashable) continue;
        all_hashable = kvr::setdefault_hashable(first, name, e);
    }
    // The first entry, in list order, whose label equals `label`.
    auto walk = [&](nb::handle label) -> nb::object {
        for (auto &p : named)
            if (cmp(p.first, label, Py_EQ)) return p.second;
        return nb::object();
    };

    nb::list fresh;
    nb::object cls = kvr::g("ColViewStat");
    Py_ssize_t i = 0;
    for (nb::handle label : df.attr("columns")) {
        nb::object chosen;
        if (all_hashable) {
            bool hashable;
            nb::object entry = kvr::find_hashable(first, label, hashable);
            if (entry.is_valid()) {
                // Confirmed with ==: a label that is not equal to itself
                // (NaN) is only found by the walk, as the plain comparison does.
                chosen = cmp(entry.attr(name_key), label, Py_EQ) ? entry : walk(label);
            } else if (!hashable) {
                chosen = walk(label);  // a label that cannot be hashed
            }
        } else {
            chosen = walk(label);
        }
        if (!chosen.is_valid()) chosen = cls(nb::arg("col_name") = label, nb::arg("view_index") = i);
        fresh.append(chosen);
        ++i;
    }
    ws.attr("col_view_stat_list") = fresh;
    self.attr("reorder_col_view_index")();
}

}  // namespace

namespace {

auto reorder_col_view_index(nb::handle self) {
    reorder(self); 
}

}  // namespace

void add_col_view(kvr::ClassBuilder &c) {
    c.def("reset_col_view_stat_list", "(self)", reset);
    c.def("refresh_col_view_stat", "(self)", refresh);
    c.def("reorder_col_view_index", "(self)", reorder_col_view_index);
}

}  // namespace leafwarden
