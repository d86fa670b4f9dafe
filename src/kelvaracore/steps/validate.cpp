// Step validation: which parameter keys a step of each kind must hold, where
// one of two keys is enough, how many keys it may hold and which key an
// additional one has to be. Values are never examined. The rules are
// assertions: they do not run under `python -O`; an unknown kind always fails.
#include "step.hpp"

namespace steps {

namespace {

// Each entry must also be a StepType member, because validate_step looks it up there by name. A
// kind absent from this list is rejected as unknown; one listed here but without a branch in
// check_rules is accepted with any parameters.
const char *const KINDS[] = {
    "LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "RENAME_COLUMNS", "CHANGE_COLUMN_TYPE",
    "RUN_FILTER", "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP", "SPLIT_COLUMN", "HANDLE_MISSING",
    "UPDATE_VALUES", "RUN_CODE", "SORT", "GROUP_BY", "TIME_SAMPLE", "PREDICT_API", "RUN_SQL",
    "NODE_HANDLE_MISSING_INFER", "NODE_PREDICT", "NODE_MODEL_BUILD", "NODE_RUN_SQL"};

// One step's parameters as the checks see them. The count is taken once by validate_step, and
// `kind` serves only the messages. The checks return quietly when the rule holds and raise
// AssertionError when it does not.
struct Rules {
    // Not an owning reference: validate_step holds the dictionary for as long as the checks run,
    // so a Rules object must not outlive that call.
    nb::handle params;
    Py_ssize_t count;
    std::string kind;

    // A plain text key is enough, since StepParam members are strings equal to their names;
    // dictionaries keyed by members or by text both match.
    bool has(const char *key) const { return contains(params, S(key)); }
    [[noreturn]] static void fail(const std::string &msg) { kvr::raise(PyExc_AssertionError, msg); }

    void need(const char *key) const {
        if (!has(key)) fail(std::string("Step parameter ") + key + " is missing");
    }
    // Holding both keys passes here. Whether that is allowed depends on the count rule that
    // follows: SAVE with both fails because it may hold just one key.
    void need_either(const char *a, const char *b) const {
        if (!has(a) && !has(b)) fail(std::string("Must have step parameter ") + a + " or " + b);
    }
    std::string got(const std::string &text) const { return kind + text + std::to_string(count); }
    // "<kind> step expects <n><tail><count>"
    void exactly(Py_ssize_t n, const char *tail) const {
        // For a SAVE step with two keys the text reads "SAVE step expects 1 parameter(s), got 2".
        // The tail carries the wording and must end just before the number.
        if (count != n) fail(got(" step expects " + std::to_string(n) + tail));
    }
    void at_most(Py_ssize_t n, const char *tail) const {
        // The limit itself is allowed, and there is no lower bound; `need` calls made earlier
        // supply one where it matters. Here the tail is the full message text, limit included, so
        // a changed limit must be changed in both places.
        if (count > n) fail(got(tail));
    }
    void between(Py_ssize_t lo, Py_ssize_t hi, const char *tail) const {
        // Both ends are allowed.
        if (count < lo || count > hi) fail(got(tail));
    }
};

// The first broken rule raises, so the order of calls picks the message: required keys come before
// the count, and a step lacking a key is told which one instead of getting a bare number.
void check_rules(const Rules &r, const std::string &k) {
    if (k == "LOAD") {
        r.need_either("CONN_CONF", "CONN_CONF_FILE");
        r.at_most(3, " step expects 3 or less, got ");
    } else if (k == "NODE_MODEL_BUILD") {
        r.need_either("MODEL_CONF", "MODEL_CONF_FILE");
        // Together with the either-or rule, a count of one means the step holds one of the two
        // keys and nothing else.
        r.exactly(1, " parameter(s), got ");
    } else if (k == "SAVE") {
        r.need_either("CONN_CONF", "CONN_CONF_FILE");
        r.exactly(1, " parameter(s), got ");
    } else if (k == "JOIN") {
        r.need_either("CONN_CONF", "CONN_CONF_FILE");
        for (const char *key : {"LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE",
                                "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"})
            r.need(key);
        // Six is one connection key plus the five required above; the three optional keys bring
        // the upper end to nine.
        r.between(6, 9, " step expects 6 to 9 parameters, got ");
        if (r.count > 6 && !r.has("NODE_ENG_CONF") && !r.has("RIGHT_LEAFBOOK_UUID") && !r.has("RIGHT_LEAFBOOK_NAME"))
            Rules::fail("Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_LEAFBOOK_UUID or RIGHT_LEAFBOOK_NAME");
    } else if (k == "DELETE_COLUMNS") {
        r.need("COLUMN_LIST");
        r.exactly(1, " parameter(s), got ");
    } else if (k == "RENAME_COLUMN") {
        r.need("FROM_COLUMN_NAME");
        r.need("TO_COLUMN_NAME");
        r.exactly(2, " parameters, got ");
    } else if (k == "RENAME_COLUMNS") {
        r.need("COLUMNS_DICT");
        r.exactly(1, " parameters, got ");
    } else if (k == "CHANGE_COLUMN_TYPE") {
        r.need("COLUMN_NAME");
        r.need("COLUMN_TYPE");
        r.exactly(2, " parameters, got ");
    } else if (k == "RUN_FILTER") {
        r.need("FILTER_EXPRESSION");
        r.exactly(1, " parameter, got ");
    } else if (k == "RUN_FORMULA") {
        r.need("NEW_COLUMN_NAME");
        r.need("FORMULA_EXPRESSION");
        r.at_most(4, " step expects 4 or less parameters, got ");
    } else if (k == "ONE_HOT") {
        r.need("COLUMN_NAME");
        r.need("COLUMN_PREFIX");
        r.exactly(2, " parameters, got ");
    } else if (k == "CATEGORICAL_MAP") {
        r.need("COLUMN_NAME");
        r.need("COLUMN_SUFFIX");
        r.exactly(2, " parameters, got ");
    } else if (k == "SPLIT_COLUMN") {
        r.need("COLUMN_NAME");
        r.need("SPLIT_USING");
        r.at_most(3, " step expects 3 or less parameters, got ");
        // Two of the three places are taken by the required keys, so the remaining one must be
        // NUMBER_OF_SPLITS. With two keys the split count is simply left out.
        if (r.count == 3 && !r.has("NUMBER_OF_SPLITS")) Rules::fail("3rd step parameter can be NUMBER_OF_SPLITS");
    } else if (k == "HANDLE_MISSING") {
        r.need("HANDLE_MISSING_TECHNIQUE");
        r.at_most(3, " step expects 3 or less parameters, got ");
        if (r.count >= 2 && !r.has("COLUMN_LIST") && !r.has("HANDLE_MISSING_CUSTOM_VALUE"))
            Rules::fail("2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE");
    } else if (k == "NODE_HANDLE_MISSING_INFER") {
        r.at_most(2, " step expects 2 or less parameters, got ");
        // An empty dictionary or a single key of any name passes; only a second key brings in the
        // demand for COLUMN_LIST.
        if (r.count == 2 && !r.has("COLUMN_LIST"))
            Rules::fail("2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all columns");
    } else if (k == "PREDICT_API") {
        // No count rule, so further keys are accepted unnamed.
        r.need("PREDICT_API_URL");
        r.need("PREDICT_API_TOKEN");
    } else if (k == "NODE_PREDICT") {
        r.need("NEW_COLUMN_NAME");
        r.need("COLUMN_LIST");
    } else if (k == "UPDATE_VALUES") {
        r.need("COLUMN_NAME");
        r.need("OLD_VALUE");
        r.need("NEW_VALUE");
        r.exactly(3, " parameters, got ");
    } else if (k == "RUN_CODE") {
        r.need("CODE_BLOCK");
        // A snippet path brings its parameters with it, yet CODE_BLOCK stays required either way.
        if (r.has("SNIPPET_PATH")) r.need("SNIPPET_PARAMS");
        r.between(1, 5, " step expects 1 to 5 parameters, got ");
    } else if (k == "RUN_SQL") {
        r.need("CODE_BLOCK");
        r.need("TABLE_NAME");
        r.exactly(2, " parameters, got ");
    } else if (k == "SORT") {
        r.need("COLUMN_LIST");
        r.at_most(2, " step expects 2 or less parameters, got ");
        // COLUMN_LIST fills one of the two places, which leaves ASCENDING_LIST as the only
        // possible other key.
        if (r.count == 2 && !r.has("ASCENDING_LIST")) Rules::fail("Second parameter can only be ASCENDING_LIST");
    } else if (k == "GROUP_BY") {
        r.need("COLUMN_LIST");
        r.need("GROUP_BY_AGG_DICT");
        r.exactly(2, " parameters, got ");
    } else if (k == "TIME_SAMPLE") {
        for (const char *key : {"TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD",
                                "TIME_SAMPLE_FREQUENCY"})
            r.need(key);
        // Four required keys and a count of four leave no room for others.
        r.exactly(4, " parameters, got ");
    }
    // NODE_RUN_SQL: a retired kind, read back with any parameters.
}

}  // namespace

// Finds the kind by comparing step_type with each StepType member, then applies that kind's rules.
// The loop yields one of the fixed names in KINDS, which check_rules compares by text.
void validate_step(nb::handle step) {
    nb::object params = step.attr("step_params");
    Py_ssize_t count = length(params);
    nb::object step_type = step.attr("step_type");
    const char *kind = nullptr;
    for (const char *k : KINDS)
        if (eq(step_type, kvr::g("StepType").attr(k))) { kind = k; break; }
    // A step whose type is still None ends here too, with "Unknown step type None".
    if (!kind) kvr::raise_obj(PyExc_AttributeError, add(S("Unknown step type "), to_str(step_type)));
    // Stands after the kind lookup on purpose: moved above it, switching assertions off would also
    // let unknown kinds through.
    if (!kvr::assertions_enabled()) return;
    check_rules(Rules{params, count, nb::cast<std::string>(to_str(step_type))}, kind);
}

}  // namespace steps
