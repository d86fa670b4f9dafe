// One drawing of the live view: the job's status block, the worker table,
// the workers with issues on jobs with more workers than the table shows,
// and the summary of states and memory use with the peaks seen so far.
#include "helper.hpp"

#include <string>

namespace fanrunner {

namespace {

// A label of the status block: left-aligned in 14 characters, then ": ".
nb::str label(const std::string &name) {
    std::string padded = name;
    padded.resize(14, ' ');
    return nb::str((padded + ": ").c_str());
}

nb::object builtin_round(nb::handle v) {
    static kvr::Lazy round("builtins", "round");
    return round(v);
}

long long as_integer(nb::handle v) { return nb::cast<long long>(nb::int_(v)); }

// A column's sum (empty cells skipped) to the nearest integer, halves to even.
long long rounded_sum(nb::handle df, const char *column) {
    return as_integer(builtin_round(nb::object(df[column]).attr("sum")()));
}

// The free share of a total in whole percent (halves to even), and the peak
// use raised to this cycle's use, kept within 0 to 100.
long long free_percent(long long total, long long free_part, long long &peak, const char *peak_name) {
    if (total <= 0) return 0;
    long long free_pct = as_integer(builtin_round(nb::float_((double)free_part / (double)total * 100)));
    long long current = 100 - free_pct;
    if (current > peak) peak = current;
    if (peak > 100) {
        hlog("debug", (std::string(peak_name) + ": " + std::to_string(peak) + " > 100 ? Resetting to 100").c_str());
        peak = 100;
    } else if (peak < 0) {
        hlog("debug", (std::string(peak_name) + ": " + std::to_string(peak) + " < 0 ? Resetting to 0").c_str());
        peak = 0;
    }
    return free_pct;
}

nb::object styled(nb::handle df) { return df.attr("style").attr("hide")(nb::arg("axis") = "index"); }

nb::object status_text(LiveCycle &c, Py_ssize_t reporting) {
    nb::object total = nb::int_(c.total_executors);
    std::string notes;
    if (reporting < c.total_executors)
        notes += "* " + std::to_string(c.total_executors - reporting) + " Worker(s) still not reporting.\n";
    if (!c.terminate_on_completion) notes += "* Job cluster is not terminated after the job is over.\n";
    std::string peaks;
    if (c.peak_ram_percent != 0)
        peaks += text(label("Peak RAM")) + std::to_string(c.peak_ram_percent) + "% \n";
    if (c.peak_vram_percent != 0)
        peaks += text(label("Peak GPU VRAM")) + std::to_string(c.peak_vram_percent) + "% \n";
    return fcat({label("Job Id"), c.job_id, nb::str(" \n"), label("Start time"), utc_text(c.job_meta_file_created),
                 nb::str(" UTC \n"), label("Total Workers"), total, nb::str(" \n"), nb::str(peaks.c_str()),
                 label("Last Updated"), utc_text(c.latest_modified), nb::str(" UTC \n"), label("Job Details"),
                 c.visible_run_dir, nb::str(" \n"), nb::str(notes.c_str())});
}

// The rows whose state is neither running nor completed (no state: an issue).
void draw_issues(LiveCycle &c, nb::handle workers) {
    nb::list fine;
    fine.append(state_member("running").attr("value"));
    fine.append(state_member("completed").attr("value"));
    nb::object mask = nb::object(workers["state"]).attr("isin")(fine);
    nb::object issues = kvr::take(PyObject_GetItem(workers.ptr(), kvr::take(PyNumber_Invert(mask.ptr())).ptr()));
    Py_ssize_t issue_count = length(issues);
    if (issue_count == 0) return;
    nb::object issues_max_rows = nb::int_(kvr::take(PyNumber_TrueDivide(c.max_rows.ptr(), nb::int_(2).ptr())));
    bool more = kvr::checked(PyObject_RichCompareBool(nb::int_(issue_count).ptr(), issues_max_rows.ptr(), Py_GT)) == 1;
    c.display(c.markdown(more ? fcat({nb::str("---\n### Workers With Issues (Top "), issues_max_rows, nb::str(")")})
                              : nb::str("---\n### Workers With Issues")));
    c.display(styled(issues.attr("head")(issues_max_rows)));
}

void draw_summary(LiveCycle &c, nb::handle workers) {
    nb::object states = nb::object(workers["state"]).attr("value_counts")().attr("rename_axis")("State")
                            .attr("reset_index")(nb::arg("name") = "Count");
    long long total_ram = rounded_sum(workers, "total_ram"), used_ram = rounded_sum(workers, "used_ram");
    nb::object gpus = nb::object(workers["gpus"]).attr("sum")();
    long long total_vram = rounded_sum(workers, "total_vram"), used_vram = rounded_sum(workers, "used_vram");
    long long reserved_vram = rounded_sum(workers, "reserved_vram");
    long long free_ram_pct = free_percent(total_ram, total_ram - used_ram, c.peak_ram_percent, "peak_ram_percent");
    long long free_vram_pct =
        free_percent(total_vram, total_vram - (used_vram + reserved_vram), c.peak_vram_percent, "peak_vram_percent");
    nb::dict usage;
    usage["Workers"] = nb::int_(c.total_executors);
    usage["Total RAM (MB)"] = nb::int_(total_ram);
    usage["Used RAM"] = nb::int_(used_ram);
    usage["Total GPUs"] = gpus;
    usage["Total VRAM"] = nb::int_(total_vram);
    usage["Used VRAM"] = nb::int_(used_vram);
    usage["Reserved VRAM"] = nb::int_(reserved_vram);
    usage["Free RAM %"] = nb::int_(free_ram_pct);
    usage["Free VRAM %"] = nb::int_(free_vram_pct);
    nb::list rows;
    rows.append(usage);
    nb::object usage_df = c.pd.attr("DataFrame")(rows);
    c.display(c.markdown(nb::str("---\n### Workers Summary\n")));
    nb::object html = fcat({nb::str("<div style=\"display: inline-block; vertical-align: top; margin-right: 10px;\">"),
                            states.attr("to_html")(nb::arg("index") = false),
                            nb::str("</div><div style=\"display: inline-block; vertical-align: top;\">"),
                            usage_df.attr("to_html")(nb::arg("index") = false), nb::str("</div><hr />")});
    c.display_html(html, nb::arg("raw") = true);
}

}  // namespace

void draw_live_cycle(LiveCycle &c) {
    nb::object workers = c.pd.attr("DataFrame")(c.records).attr("sort_values")("rank").attr("reset_index")(
        nb::arg("drop") = true);
    Py_ssize_t reporting = length(workers);
    c.display(c.markdown(fcat({nb::str("---\n## Kelvara AI Distributed Job Live View\n\n```text\n"),
                               status_text(c, reporting), nb::str("\n```\n")})));
    bool more_than_shown =
        kvr::checked(PyObject_RichCompareBool(nb::int_(c.total_executors).ptr(), c.max_rows.ptr(), Py_GT)) == 1;
    c.display(c.markdown(more_than_shown ? fcat({nb::str("---\n### Workers (Top "), c.max_rows, nb::str(") \n")})
                                         : nb::str("---\n### Workers \n")));
    c.display(styled(workers.attr("head")(c.max_rows)));
    if (more_than_shown) draw_issues(c, workers);
    // The summary never ends the view: whatever goes wrong in it (records
    // without memory figures, an interrupt) skips it for this cycle.
    kvr::try_except(
        PyExc_BaseException, [&] { draw_summary(c, workers); },
        [&](nb::python_error &) { hlog("debug", "Could not show fanrunner live view in a summary table.", true); });
}

}  // namespace fanrunner
