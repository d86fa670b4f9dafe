// Model kinds (ModelType), the algorithm lists and their look-up (ModelAlgorithm).
#include "model_types.hpp"
#include "common.hpp"

namespace baseglyphs {

// ModelAlgorithm.find reads these lists back: it cuts each entry at its first hyphen, trims both
// sides and matches on the left one. A short name therefore may not contain a hyphen, while a long
// name may. Every entry needs the separator, since find takes the part after it as the long name.
// Short names need to be unique only within one list, because find searches the one list chosen by
// the model type and stops at the first match.
void add_algorithm_lists(kvr::ClassBuilder &c) {
    // Each entry: short name, " - ", long name.
    c.attr("MODEL_REGRESSION_ALGO_LIST", strings({
        "lr - Linear Regression",
        "lasso - Lasso Regression",
        "ridge - Ridge Regression",
        "en - Elastic Net",
        "lar - Least Angle Regression",
        "llar - Lasso Least Angle Regression",
        "omp - Orthogonal Matching Pursuit",
        "br - Bayesian Ridge",
        "ard - Automatic Relevance Determination",
        "par - Passive Aggressive Regressor",
        "ransac - Random Sample Consensus",
        "tr - TheilSen Regressor",
        "huber - Huber Regressor",
        "kr - Kernel Ridge",
        "svm - Support Vector Regression",
        "knn - K Neighbors Regressor",
        "dt - Decision Tree Regressor",
        "rf - Random Forest Regressor",
        "et - Extra Trees Regressor",
        "ada - AdaBoost Regressor",
        "gbr - Gradient Boosting Regressor",
        "mlp - MLP Regressor",
        "xgboost - Extreme Gradient Boosting",
        "lightgbm - Light Gradient Boosting Machine",
        "catboost - CatBoost Regressor",
    }));
    // A short name can mean another algorithm here than in the regression list: lr is Logistic
    // Regression here and Linear Regression there.
    c.attr("MODEL_CLASSIFICATION_ALGO_LIST", strings({
        "lr - Logistic Regression",
        "knn - K Neighbors Classifier",
        "nb - Naive Bayes",
        "dt - Decision Tree Classifier",
        "svm - SVM - Linear Kernel",
        "rbfsvm - SVM - Radial Kernel",
        "gpc - Gaussian Process Classifier",
        "mlp - MLP Classifier",
        "ridge - Ridge Classifier",
        "rf - Random Forest Classifier",
        "qda - Quadratic Discriminant Analysis",
        "ada - Ada Boost Classifier",
        "gbc - Gradient Boosting Classifier",
        "lda - Linear Discriminant Analysis",
        "et - Extra Trees Classifier",
        "xgboost - Extreme Gradient Boosting",
        "lightgbm - Light Gradient Boosting Machine",
        "catboost - CatBoost Classifier",
    }));
    // knn and svm also occur in the regression and classification lists, so a short name
    // identifies an algorithm only together with its model type.
    c.attr("MODEL_ANOMALY_DETECTION_ALGO_LIST", strings({
        "abod - Angle-base Outlier Detection",
        "cluster - Clustering-Based Outlier",
        "cof - Connectivity-Based Outlier",
        "iforest - Isolation Forest",
        "histogram - Histogram-based Detection",
        "knn - K-Nearest Neighbors Detector",
        "lof - Local Outlier Factor",
        "svm - One-class SVM detector",
        "pca - Principal Component Analysis",
        "mcd - Minimum Covariance Determinant",
        "sod - Subspace Outlier Detection",
        "sos - Stochastic Outlier Selection",
    }));
    c.attr("MODEL_CLUSTERING_ALGO_LIST", strings({
        "kmeans - K-Means Clustering",
        "ap - Affinity Propagation",
        "meanshift - Mean shift Clustering",
        "sc - Spectral Clustering",
        "hclust - Agglomerative Clustering",
        "dbscan - Density-Based Spt. Cls.",
        "optics - OPTICS Clustering",
        "birch - Birch Clustering",
        "kmodes - K-Modes Clustering",
    }));
    // The variants use underscores in their short names, which keeps the first hyphen as the
    // separator. Short names are compared whole, so asking for lr does not find lr_cds_dt.
    c.attr("MODEL_TIME_SERIES_ALGO_LIST", strings({
        "naive - Naive Forecaster",
        "grand_means - Grand Means Forecaster",
        "snaive - Seasonal Naive Forecaster",
        "polytrend - Polynomial Trend Forecaster",
        "arima - ARIMA family of models (ARIMA, SARIMA, SARIMAX)",
        "auto_arima - Auto ARIMA",
        "exp_smooth - Exponential Smoothing",
        "croston - Croston Forecaster",
        "ets - ETS",
        "theta - Theta Forecaster",
        "tbats - TBATS",
        "bats - BATS",
        "prophet - Prophet Forecaster",
        "lr_cds_dt - Linear w/ Cond. Deseasonalize & Detrending",
        "en_cds_dt - Elastic Net w/ Cond. Deseasonalize & Detrending",
        "ridge_cds_dt - Ridge w/ Cond. Deseasonalize & Detrending",
        "lasso_cds_dt - Lasso w/ Cond. Deseasonalize & Detrending",
        "lar_cds_dt - Least Angular Regressor w/ Cond. Deseasonalize & Detrending",
        "llar_cds_dt - Lasso Least Angular Regressor w/ Cond. Deseasonalize & Detrending",
        "br_cds_dt - Bayesian Ridge w/ Cond. Deseasonalize & Deseasonalize & Detrending",
        "huber_cds_dt - Huber w/ Cond. Deseasonalize & Detrending",
        "par_cds_dt - Passive Aggressive w/ Cond. Deseasonalize & Detrending",
        "omp_cds_dt - Orthogonal Matching Pursuit w/ Cond. Deseasonalize & Detrending",
        "knn_cds_dt - K Neighbors w/ Cond. Deseasonalize & Detrending",
        "dt_cds_dt - Decision Tree w/ Cond. Deseasonalize & Detrending",
        "rf_cds_dt - Random Forest w/ Cond. Deseasonalize & Detrending",
        "et_cds_dt - Extra Trees w/ Cond. Deseasonalize & Detrending",
        "gbr_cds_dt - Gradient Boosting w/ Cond. Deseasonalize & Detrending",
        "ada_cds_dt - AdaBoost w/ Cond. Deseasonalize & Detrending",
        "lightgbm_cds_dt - Light Gradient Boosting w/ Cond. Deseasonalize & Detrending",
        "catboost_cds_dt - CatBoost w/ Cond. Deseasonalize & Detrending",
    }));
}

namespace {

// Gives the bare value, where a plain Enum member would print its class name too. Comparing two
// members depends on this as well, since model_type_eq takes the text of the right-hand one.
nb::object model_type_str(nb::handle self) { return to_str(self.attr("value")); }

// Members equal any value whose text is the member's value. No __hash__
// is defined beside it, so members are unhashable.
bool model_type_eq(nb::handle self, nb::handle other) { return eq(to_str(self.attr("value")), to_str(other)); }

// Searches the text for a keyword instead of requiring an exact name, so "Time series" is
// upper-cased, found to contain TIME and gives TIME_SERIES.
nb::object model_type_from_str(nb::handle cls, nb::handle str_val) {
    nb::object text = to_str(str_val).attr("upper")();
    // The first keyword found wins, so the order decides for text that holds several: "Regression
    // on time series" gives REGRESSION, not TIME_SERIES. CLUSTER is a stem that accepts both
    // "cluster" and "clustering".
    static const char *const order[][2] = {{"CLASSIFICATION", "CLASSIFICATION"},
                                           {"REGRESSION", "REGRESSION"},
                                           {"ANOMALY", "ANOMALY"},
                                           {"CLUSTER", "CLUSTERING"},
                                           {"TIME", "TIME_SERIES"}};
    for (auto &o : order)
        if (contains(text, nb::str(o[0]))) return cls.attr(o[1]);
    // Empty text ends here too, as it contains none of the keywords. The message shows the
    // upper-cased text, not the caller's spelling.
    kvr::raise_obj(PyExc_NotImplementedError, kvr::fcat({nb::str("Unknown model type "), text}));
}

// Stores both names as given, without trimming or case changes; find passes parts it has already
// trimmed.
void algorithm_init(nb::handle self, nb::handle short_name, nb::handle long_name) {
    self.attr("short_name") = short_name;
    self.attr("long_name") = long_name;
}

// Picks the list for the model type, then scans it for the short name, ignoring case. The two
// kinds of miss differ: an unmatched model type raises TypeError, while a short name absent from
// the list returns None, which callers have to test for.
nb::object find_algorithm(nb::handle short_name, nb::handle model_type) {
    nb::object mt = kvr::g("ModelType");
    nb::object consts = kvr::g("Baseglyphs");
    // Pairs a ModelType member with the Baseglyphs attribute that holds its list. A new member
    // needs a row here, or find raises TypeError for it.
    static const char *const lists[][2] = {{"REGRESSION", "MODEL_REGRESSION_ALGO_LIST"},
                                           {"CLASSIFICATION", "MODEL_CLASSIFICATION_ALGO_LIST"},
                                           {"CLUSTERING", "MODEL_CLUSTERING_ALGO_LIST"},
                                           {"ANOMALY", "MODEL_ANOMALY_DETECTION_ALGO_LIST"},
                                           {"TIME_SERIES", "MODEL_TIME_SERIES_ALGO_LIST"}};
    // Stays a null object unless a row matches, which is what the validity test below relies on.
    nb::object algos;
    // The comparison can go through ModelType's own __eq__, so plain text equal to a member's
    // value selects the list just as the member does.
    for (auto &l : lists)
        if (eq(model_type, mt.attr(l[0]))) {
            algos = consts.attr(l[1]);
            break;
        }
    if (!algos.is_valid())
        kvr::raise_obj(PyExc_TypeError, kvr::fcat({nb::str("model_type: "), model_type, nb::str(" not found")}));
    // Only case is evened out on the caller's side; spaces around the given name are kept and
    // prevent a match.
    nb::object wanted = short_name.attr("lower")();
    nb::str hyphen("-");
    for (nb::handle entry : algos) {
        // At most one split, so later hyphens stay in the long name: "rbfsvm - SVM - Radial
        // Kernel" gives "rbfsvm " and " SVM - Radial Kernel", and the strip calls remove the
        // spaces left by the separator.
        nb::object parts = entry.attr("split")(hyphen, 1);
        nb::object short_part = parts[0].attr("strip")();
        if (eq(short_part.attr("lower")(), wanted)) {
            nb::object long_part = parts[1].attr("strip")();
            // The result carries the list's own spelling: asking for "LR" with REGRESSION returns
            // the short name lr and the long name Linear Regression.
            return kvr::g("ModelAlgorithm")(short_part, long_part);
        }
    }
    return nb::none();
}

}  // namespace

void add_model_types(kvr::Module &m) {
    kvr::EnumBuilder(m, "ModelType")
        .members({"CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"})
        .def("__str__", "(self)", model_type_str)
        .def("__eq__", "(self, other)", model_type_eq)
        .def_class("get_from_str", "(cls, str_val: str)", model_type_from_str)
        .finish();

    kvr::ClassBuilder a(m, "ModelAlgorithm");
    a.doc(nullptr);
    a.def("__init__", "(self, short_name: str, long_name: str)", algorithm_init);
    a.def_static("find", "(short_name: str, model_type: ModelType)", find_algorithm);
    a.finish();
}

}  // namespace baseglyphs
