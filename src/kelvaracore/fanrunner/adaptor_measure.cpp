// Utilization measuring: while the pod's state is running, sample memory and
// GPU memory at the configured interval into the own executor record and
// persist it when a figure changed.
#include "adaptor.hpp"

#include <cmath>

namespace fanrunner {

namespace {

constexpr double BYTES_PER_MB = 1024.0 * 1024.0;

// Bytes as whole megabytes, an exact half going to the even neighbour.
nb::object megabytes(nb::handle bytes) {
    // True division keeps the fraction, which the rounding below needs.
    nb::object mb = kvr::take(PyNumber_TrueDivide(bytes.ptr(), nb::float_(BYTES_PER_MB).ptr()));
    double v = kvr::take<nb::float_>(PyNumber_Float(mb.ptr())).operator double();
    // Under the default rounding mode 2621440 bytes (2.5 MB) become 2 and 3670016 bytes (3.5 MB)
    // become 4; std::round would give 3 for the first.
    return kvr::take(PyLong_FromDouble(std::nearbyint(v)));
}

bool zero_or_unset(nb::handle v) { return v.is_none() || eq(v, nb::int_(0)); }

}  // namespace

nb::object get_gpu_stats_for_nvidia(nb::handle) { return g("Stats").attr("get_gpu_stats_for_nvidia")(); }

// The lookup goes through the instance, so a subclass that overrides the NVIDIA method is
// honoured.
nb::object get_gpu_stats(nb::handle self) { return self.attr("_get_gpu_stats_for_nvidia")(); }

void measure_utilization_loop(nb::handle self) {
    log_info(self, "Starting to measure utilization (RAM, VRAM etc.)");
    // The handler surrounds the whole loop, not a single round: the first Python error is logged
    // and ends the measuring without reaching the caller.
    kvr::try_except(
        [&] {
            nb::object running = state_member("running");
            // The state is read afresh each round, so the loop ends by itself once the job leaves
            // running, though only after the current sleep. Called before the state is running, it
            // returns without a sample.
            while (eq(self.attr("state"), running)) {
                // Reset each round; without GPUs they stay zero and are stored as such.
                nb::object used_sum = nb::int_(0), reserved_sum = nb::int_(0), total_sum = nb::int_(0);
                std::vector<nb::object> memory = kvr::unpack(g("Stats").attr("get_memory_stats")(), 2);
                nb::object total_ram = megabytes(memory[0]), used_ram = megabytes(memory[1]);
                if (kvr::checked(PyObject_RichCompareBool(self.attr("gpus").ptr(), nb::int_(0).ptr(), Py_GT)) == 1) {
                    Py_ssize_t gpu = 0;
                    // The nb::object keeps the returned list alive for as long as the loop walks
                    // it.
                    for (nb::handle entry : nb::object(self.attr("_get_gpu_stats")())) {
                        std::vector<nb::object> v = kvr::unpack(entry, 3);
                        log_debug(self, fcat({nb::str("Reporting GPU usage for gpu: "), nb::int_(gpu),
                                              nb::str(" used: "), v[0], nb::str(" reserved: "), v[1],
                                              nb::str(" total: "), v[2]}));
                        // Figures are added over all GPUs: two cards using 1000 and 3000 are
                        // recorded as 4000. Unlike the RAM figures they are not converted here.
                        used_sum = add(used_sum, kvr::to_int(v[0]));
                        reserved_sum = add(reserved_sum, kvr::to_int(v[1]));
                        total_sum = add(total_sum, kvr::to_int(v[2]));
                        ++gpu;
                    }
                }
                // A figure is stored when the stored one is zero or unset, or
                // when it differs (a peak: when it is smaller).
                nb::object e = self.attr("executor");
                bool changed = false;
                // The comparison reads "stored op value" and replaces when true. With Py_LT a
                // stored peak of 900 survives a sample of 700 and gives way to 1200.
                auto store = [&](const char *name, nb::handle value, int op) {
                    nb::object stored = e.attr(name);
                    if (zero_or_unset(stored) ||
                        kvr::checked(PyObject_RichCompareBool(stored.ptr(), value.ptr(), op)) == 1) {
                        e.attr(name) = value;
                        changed = true;
                    }
                };
                store("used_ram", used_ram, Py_NE);
                store("peak_ram", used_ram, Py_LT);
                store("total_ram", total_ram, Py_NE);
                store("used_vram", used_sum, Py_NE);
                store("peak_vram", used_sum, Py_LT);
                store("reserved_vram", reserved_sum, Py_NE);
                store("total_vram", total_sum, Py_NE);
                // One write after all seven figures, so the file holds a single sample rather than
                // a mix of two.
                if (changed) call_private(self, "__persist_executor_file");
                // The interval is looked up every round, so a changed setting applies from the
                // next sleep.
                kvr::sleep_hook(self.attr("measure_utilization_interval"));
            }
        },
        [&](nb::python_error &err) {
            log_error(self, fcat({nb::str("Could not update GPU usage. "), err.value()}));
        });
}

}  // namespace fanrunner
