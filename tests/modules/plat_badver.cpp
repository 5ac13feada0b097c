// Test module for the platform's module loader: resources of a format version it does not know.
#include "qnetlib_resources.h"

extern "C" const nl_module_resources qnetlib_module_resources = {
    QNETLIB_RESOURCES_VERSION + 1, 0, nullptr, 0, nullptr,
};
