// The library's own resources: its string table and dialog template 100.
#pragma once

#include "qnetlib_resources.h"

const nl_module_resources *library_resources();
