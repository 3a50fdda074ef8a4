#pragma once

#include "bindings/common/common.h"

namespace tarnwick {

// Registers every Python function of the module, in the module's fixed order.
void bind_functions(py::module_& m);

}  // namespace tarnwick
