// The cached lists of a region: the one table of their attribute names, and
// the reads and writes every list member goes through.
#include "common.hpp"

#include <iterator>

namespace zonewarden {

namespace {

struct ListAttrs {
    const char *items;        // the list
    const char *last_loaded;  // the time it was loaded, None until then
};

// In the order of Cached, which is the order the constructor creates them.
const ListAttrs LIST_ATTRS[] = {
    {"_Region__addon_list", "_Region__addon_list_last_loaded"},
    {"_Region__worker_list", "_Region__worker_list_last_loaded"},
    {"_Region__model_prefix_list", "_Region__model_prefix_list_last_loaded"},
    {"_Region__model_deployment_list", "_Region__model_deployment_list_last_loaded"},
    {"_Region__model_list", "_Region__model_list_last_loaded"},
    {"_Region__app_prefix_list", "_Region__app_prefix_list_last_loaded"},
    {"_Region__app_deployment_setting_list", "_Region__app_deployment_setting_list_last_loaded"},
    {"_Region__app_list", "_Region__app_list_last_loaded"},
    {"_Region__connection_list", "_Region__connection_list_last_loaded"},
    {"_Region__worker_size_list", "_Region__worker_size_list_last_loaded"},
    {"_Region__worker_image_list", "_Region__worker_image_list_last_loaded"},
};
static_assert(std::size(LIST_ATTRS) == static_cast<size_t>(Cached::WorkerImage) + 1,
              "one row of LIST_ATTRS per Cached list, in its order");

const ListAttrs &attrs(Cached list) { return LIST_ATTRS[static_cast<size_t>(list)]; }

}  // namespace

void create_lists(nb::handle self) {
    for (const ListAttrs &list : LIST_ATTRS) {
        self.attr(list.items) = kvr::g("KvrList")();
        self.attr(list.last_loaded) = nb::none();
    }
}

nb::object cached_list(nb::handle self, Cached list) { return self.attr(attrs(list).items); }

void set_cached_list(nb::handle self, Cached list, nb::handle items) { self.attr(attrs(list).items) = items; }

nb::object list_last_loaded(nb::handle self, Cached list) { return self.attr(attrs(list).last_loaded); }

void stamp_list(nb::handle self, Cached list) { self.attr(attrs(list).last_loaded) = kvr::now_hook(); }

void store_list(nb::handle self, Cached list, nb::handle items) {
    set_cached_list(self, list, items);
    stamp_list(self, list);
}

double reload_seconds(const char *constant) { return nb::cast<double>(kvr::g("Baseglyphs").attr(constant)); }

bool list_is_stale(nb::handle self, Cached list, double limit) {
    nb::object last = list_last_loaded(self, list);
    return last.is_none() || kvr::seconds_since(last) > limit;
}

nb::object read_only_copy(nb::handle items) {
    nb::object copied = kvr::g("copy")(items);
    copied.attr("set_read_only")(true);
    return copied;
}

}  // namespace zonewarden
