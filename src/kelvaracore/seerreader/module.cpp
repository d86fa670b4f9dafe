// kelvaracore.seerreader: the model .conf file reader (Seerreader).
#include "reader.hpp"

// Fills the module's globals with names that reader.cpp looks up through kvr::g, then binds the
// Seerreader class.
KVR_MODULE(seerreader, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import sys",
        "lazy from configparser import ConfigParser",
        "from typing import Optional, List",
        "from kelvaracore.homeshelf import Homeshelf",
    });
    seerreader::add_reader(mod);
}
