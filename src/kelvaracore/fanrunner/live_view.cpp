// The live view of a distributed job in a notebook: the entry checks, and
// the refresh loop that re-reads the run folder's rank state files and
// redraws the cell whenever one of them changed, until every worker is done.
#include "helper.hpp"

namespace fanrunner {

namespace {

[[noreturn]] void not_found(nb::handle message) { kvr::raise_obj(PyExc_FileNotFoundError, message); }

// The state of one live view, kept across its cycles.
struct LiveState {
    nb::object run_dir, job_meta_file, clear_output, json;
    nb::dict last_modified, executors_data_map;
    LiveCycle cycle;  // what a drawing reads, the peaks it keeps
};

enum class After { next_cycle, waiting, finished };

// The pause between the checks while the job has not started: short, so the
// view notices the start soon, yet at most ten checks (and redraws) a second,
// or `sleep_between_refresh` when that is shorter.
constexpr double WAITING_PAUSE_SEC = 0.1;

nb::object waiting_pause(nb::handle sleep_between_refresh) {
    nb::float_ short_pause(WAITING_PAUSE_SEC);
    bool shorter = kvr::checked(PyObject_RichCompareBool(sleep_between_refresh.ptr(), short_pause.ptr(), Py_LT)) == 1;
    return shorter ? nb::borrow(sleep_between_refresh) : nb::object(short_pause);
}

// The job configuration, read once: the worker count and whether the
// cluster ends with the job.
void read_job_configuration(LiveState &s) {
    LiveCycle &c = s.cycle;
    if (!kvr::path_exists(s.run_dir)) not_found(fcat({c.visible_run_dir, nb::str(" is missing")}));
    if (!kvr::path_exists(s.job_meta_file)) not_found(fcat({s.job_meta_file, nb::str(" is missing.")}));
    nb::object created = kvr::os_path().attr("getmtime")(s.job_meta_file);
    nb::object meta_text = kvr::read_text(s.job_meta_file);
    if (!truthy(meta_text)) not_found(fcat({s.job_meta_file, nb::str(" is not complete")}));
    nb::object meta = s.json.attr("loads")(meta_text);
    kvr::check(contains(meta, nb::str("executors")), text(fcat({nb::str("executors missing in "), s.job_meta_file})));
    c.total_executors = length(meta["executors"]);
    nb::str terminate_key("terminate_on_completion");
    if (contains(meta, terminate_key))
        c.terminate_on_completion = eq(to_str(meta[terminate_key]).attr("lower")(), nb::str("true"));
    c.job_meta_file_created = created;
}

// Reads the rank state files whose time grew; whether one was newly parsed.
bool read_changed_rank_files(LiveState &s) {
    LiveCycle &c = s.cycle;
    nb::object prefix = defaults("EXECUTOR_STATE_FILE_PREFIX");
    std::vector<nb::object> names;
    for (nb::handle name : nb::object(g(KVR_S("os")).attr("listdir")(s.run_dir)))
        if (truthy(name.attr("startswith")(prefix)) && truthy(name.attr("endswith")(".json")))
            names.push_back(nb::borrow(name));
    if (names.empty())
        not_found(fcat({nb::str("Executor states are missing. ("), prefix, nb::str("*.json files under "),
                        c.visible_run_dir, nb::str(")")}));
    bool updated = false;
    for (const nb::object &name : names) {
        nb::object path = path_join(s.run_dir, name);
        nb::object modified = kvr::os_path().attr("getmtime")(path);
        if (contains(s.last_modified, name) &&
            kvr::checked(PyObject_RichCompareBool(modified.ptr(), nb::object(s.last_modified[name]).ptr(), Py_GT)) != 1)
            continue;
        nb::object content = kvr::read_text(path);
        if (!truthy(content)) continue;  // being rewritten: read again next cycle
        kvr::try_except(
            s.json.attr("JSONDecodeError"),
            [&] {
                nb::object record = s.json.attr("loads")(content);
                record["last_updated"] = utc_text(modified);
                s.executors_data_map[name] = record;
                updated = true;
            },
            [&](nb::python_error &) { hlog("error", fcat({name, nb::str(" is not valid JSON.")})); });
        s.last_modified[name] = modified;
        if (c.latest_modified.is_none() ||
            kvr::checked(PyObject_RichCompareBool(modified.ptr(), c.latest_modified.ptr(), Py_GT)) == 1)
            c.latest_modified = modified;
    }
    return updated;
}

// Whether every configured worker is done (completed, failed or killed).
bool job_finished(LiveState &s) {
    nb::list done;
    for (const char *name : {"completed", "failed", "killed"}) done.append(state_member(name).attr("value"));
    nb::str key("state");
    bool any_state = false;
    long long finished = 0;
    for (nb::handle record : nb::object(s.executors_data_map.attr("values")())) {
        if (!contains(record, key)) continue;
        any_state = true;
        if (contains(done, nb::object(record[key]))) ++finished;
    }
    if (!any_state) kvr::raise_obj(PyExc_KeyError, key);
    return finished >= s.cycle.total_executors;
}

After live_cycle(LiveState &s, nb::handle sleep_between_refresh) {
    LiveCycle &c = s.cycle;
    if (c.job_meta_file_created.is_none()) read_job_configuration(s);
    bool updated = read_changed_rank_files(s);
    if (!updated || length(s.executors_data_map) == 0) {
        kvr::sleep_hook(sleep_between_refresh);
        return After::next_cycle;
    }
    s.clear_output(nb::arg("wait") = true);
    c.records = kvr::new_list(s.executors_data_map.attr("values")());
    draw_live_cycle(c);
    if (!job_finished(s)) return After::next_cycle;
    c.display(c.markdown(nb::str("#### Job finished, stopping live view.\n---\n")));
    return After::finished;
}

}  // namespace

nb::object utc_text(nb::handle epoch_seconds) {
    static kvr::Lazy utc(+[]() -> nb::object { return kvr::import_attr("datetime", "timezone").attr("utc"); });
    return g(KVR_S("datetime")).attr("fromtimestamp")(epoch_seconds, nb::arg("tz") = utc.get())
        .attr("strftime")("%Y-%m-%d %H:%M:%S");
}

void live_view_loop(nb::handle job_dir, nb::handle job_id, nb::handle max_rows, nb::handle sleep_between_refresh) {
    kvr::check(ge(max_rows, nb::int_(5)), "max_rows must be >= 5");
    kvr::check(ge(sleep_between_refresh, nb::int_(1)), "sleep_between_refresh must be >= 1");
    LiveState s;
    LiveCycle &c = s.cycle;
    // The paths first: a folder or id they cannot be made of is refused
    // before pandas and IPython are imported.
    nb::object dir = helper("from_user_friendly_dir")(job_dir);
    s.run_dir = path_join(path_join(dir, defaults("JOB_RUN_DIR")), job_id);
    s.job_meta_file = path_join(s.run_dir, defaults("JOB_CONF_FILE_NAME"));
    c.pd = kvr::import("pandas");
    kvr::try_except(
        [&] {
            nb::object display_module = kvr::import("IPython.display");
            s.clear_output = display_module.attr("clear_output");
            c.display = display_module.attr("display");
            c.markdown = display_module.attr("Markdown");
            c.display_html = display_module.attr("display_html");
        },
        [&](nb::python_error &e) {
            kvr::raise_from(e, PyExc_ModuleNotFoundError,
                            fcat({nb::str("Live distributed job view requires a Jupyter notebook environment. "),
                                  e.value()}));
        });
    s.json = g(KVR_S("json"));
    c.job_id = nb::borrow(job_id);
    c.max_rows = nb::borrow(max_rows);
    c.visible_run_dir = helper("to_user_friendly_dir")(s.run_dir);
    c.job_meta_file_created = nb::none();
    c.latest_modified = nb::none();
    while (true) {
        After after = kvr::try_except(
            PyExc_FileNotFoundError, [&] { return live_cycle(s, sleep_between_refresh); },
            [&](nb::python_error &e) {
                s.clear_output(nb::arg("wait") = true);
                c.display(c.markdown(fcat({nb::str("Waiting for the job to start: "), e.value()})));
                return After::waiting;
            });
        if (after == After::finished) return;
        if (after == After::waiting) kvr::sleep_hook(waiting_pause(sleep_between_refresh));
    }
}

void live_view(nb::handle job_dir, nb::handle job_id, nb::handle max_rows, nb::handle sleep_between_refresh) {
    require_worker();
    JobRef job = resolve_job(job_dir, job_id);
    nb::object dir = helper("from_user_friendly_dir")(job.dir);
    if (!kvr::path_exists(dir))
        kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Job directory "), dir, nb::str(" is missing.")}));
    nb::object handled = nb::make_tuple(nb::handle(PyExc_KeyboardInterrupt), nb::handle(PyExc_Exception));
    kvr::try_except(
        handled, [&] { helper("_live_view")(dir, job.id, max_rows, sleep_between_refresh); },
        [&](nb::python_error &e) {
            if (e.matches(PyExc_KeyboardInterrupt))
                hlog("info", "Stopping live view as requested.");
            else
                hlog("error", fcat({nb::str("Could not open distributed job live view. "), e.value()}), true);
        });
}

}  // namespace fanrunner
