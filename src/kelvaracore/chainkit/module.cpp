// kelvaracore.chainkit: workflows (DAGs of the workflow service): the task
// flow text and the DAG identity (DagFlowConverter), the task runner inside
// the workflow service with its run parameters and worker configuration
// merge (AirflowHelper), and the `workflows` facade that generates, tries and
// deploys a workflow's files.
#include "common.hpp"

KVR_MODULE(chainkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import json",
        "import base64",
        "from datetime import datetime",
        "hook _now",
        "from typing import TYPE_CHECKING, Optional",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "lazy from kelvaracore.api_base import WorkerConfig",
        "from kelvaracore.exceptions import TaskError",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.zonewarden import regions",
        "from kelvaracore.util import TemplateHelper, PythonModuleNameValidator",
        "from kelvaracore.crewwarden import Worker",
    });
    chainkit::add_airflow_helper(mod);
    chainkit::add_dag_flow_converter(mod);
    mod.add("workflows_logger", kvr::g("get_logger")(kvr::g("Log").attr("AIRFLOW")));
    chainkit::add_workflows(mod);
}
