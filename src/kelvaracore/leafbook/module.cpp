// kelvaracore.leafbook: the worksheet document: activity log, column view
// state, the worksheet record and its JSON form, and column statistics.
#include "activity.hpp"
#include "columns.hpp"
#include "worksheet.hpp"

KVR_MODULE(leafbook, m) {
    kvr::Module mod(m);
    leafbook::load_deps();
    leafbook::add_activity(mod);
    leafbook::add_col_view_stat(mod);
    leafbook::add_worksheet(mod);
    leafbook::add_col_stats(mod);
}
