// kelvaracore.skyframe: the cloud data model. Regions, worker sizes, launch
// configurations, credentials, node states and launch parameters; worker
// node records, security group rules, worker images, pay types and defined
// connections. Classes are defined in this order.
#include "connections.hpp"
#include "instances.hpp"
#include "launch.hpp"
#include "nodes.hpp"
#include "regions.hpp"
#include "templates.hpp"

KVR_MODULE(skyframe, m) {
    kvr::Module mod(m);
    mod.imports({
        "import base64",
        "import os",
        "from datetime import datetime",
        "lazy import hashlib",
        "import threading",
        "from abc import ABC, abstractmethod",
        "from enum import Enum",
        "from typing import Optional, Union, Any, cast",
        "lazy from uuid import uuid4, UUID",
        "lazy from kelvaracore.api_base import WorkerFileConnConf, ConnConf, ConnConfFactory",
        "lazy from kelvaracore.api_k8s import K8sConfig",
        "lazy from kelvaracore.conf_model import DefinedConnectionConfiguration",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import Chronwarden",
        "from kelvaracore.badgewarden import K8sTokenManager",
        "from kelvaracore.wirepact import SysCmd",
        "hook _now",  // the creation date of worker image records made without one
    });

    skyframe::add_regions(mod);            // CloudRegion, AWSRegion, LocalRegion, K8sRegion
    skyframe::add_region_list(mod);        // CloudRegions
    skyframe::add_instances(mod);          // CloudInstanceFamily, CloudInstanceTypeDef, static_init, CloudInstances
    skyframe::add_instance_config(mod);    // CloudInstanceConfig
    skyframe::add_cloud_auth(mod);         // CloudAuth, LocalCloudAuth, AWSCloudAuth, CloudAuthFactory
    skyframe::add_node_state(mod);         // NodeState
    skyframe::add_additional_params(mod);  // AdditionalParams
    skyframe::add_nodes(mod);              // Skyberth, LocalSkyberth, AWSSkyberth, K8sSkyberth
    skyframe::add_templates(mod);          // SecurityGroupRule(s), pay and subscription types, InstanceTemplate
    skyframe::add_connections(mod);        // DefinedConnection and its seven kinds
}
