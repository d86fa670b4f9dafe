// Shared pieces of the node management module: the module namespace, the
// 3-second lock guard and small helpers.
#pragma once

#include <kvr/kvr.hpp>

namespace skyberth {

namespace nb = nanobind;

extern kvr::Globals g;

void set_module(nb::handle module_dict);
void add_node_manager(kvr::Module &m);
void add_key_pair_manager(kvr::Module &m);
void add_retired_node_manager(kvr::Module &m);
void add_k8s_node_manager(kvr::Module &m);
void add_cloud_manager(kvr::Module &m);

// Holds a lock for one operation. The wait is bounded by 3 seconds and
// leaves the interpreter free meanwhile (threading.Lock.acquire releases it);
// a lock that is not had in time raises a bare TimeoutError and nothing is
// held. The lock is released on every path out of the scope.
class Held {
public:
    explicit Held(nb::handle lock);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    nb::object lock_;
};

// SystemError with the given text.
[[noreturn]] void retired(const char *msg = "AWS AMIs are retired");

// `a, b = value` as the interpreter unpacks it (its own error texts).
std::pair<nb::object, nb::object> unpack2(nb::handle value);

}  // namespace skyberth
