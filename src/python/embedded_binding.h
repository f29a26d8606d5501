// The binding of the embedded engine: the class MemoryClient of vorn._engine,
// with the methods of its Client (the interpreter lock released while a
// script runs) and the engine's own for tests (a raw reply, the clock, the
// key count). Registered once by the module.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn {

void register_embedded(pybind11::module_& module);

}  // namespace vorn
