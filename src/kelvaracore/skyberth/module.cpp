// kelvaracore.skyberth: worker node management. The node managers keep each
// region's worker list; the cloud manager (`cloud_manager_glbl`, made as the
// load's last step) keeps one node manager per region and the websocket
// client pool.
#include "common.hpp"

KVR_MODULE(skyberth, m) {
    kvr::Module mod(m);
    mod.imports({
        "import logging",
        "import threading",
        "from abc import ABC, abstractmethod",
        "from copy import deepcopy",
        "from typing import Optional, List, Tuple, Union",
        "lazy from kelvaracore.api_def import PingRequest",
        "from kelvaracore.skytuning import SkytuningManager",
        "from kelvaracore.skyframe import CloudInstanceTypeDef, CloudRegion, CloudInstanceConfig, CloudAuth, "
        "AWSCloudAuth, Skyberth, NodeState, SecurityGroupRule, InstanceTemplate, MpSubscription, "
        "CpuPaygMpSubscription, InstanceTemplatePayType, GpuPaygMpSubscription, CpuByolMpSubscription, "
        "GpuByolMpSubscription, K8sRegion, AdditionalParams",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import OPResult",
        "from kelvaracore.deckcaller import Deckcaller",
        "from kelvaracore.wirecaller import WebSocketClient",
    });

    skyberth::add_node_manager(mod);
    skyberth::add_key_pair_manager(mod);
    mod.add("aws_node_manager_client_lock", kvr::new_lock());
    skyberth::add_retired_node_manager(mod);
    skyberth::add_k8s_node_manager(mod);
    skyberth::add_cloud_manager(mod);
    mod.add("cloud_manager_glbl", kvr::g("CloudManager")());
}
