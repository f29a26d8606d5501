// The settings of vorn._engine's clients as Python sees them: Options binds
// ClientOptions (with its TLS, retry, breaker and log parts) and
// ClusterOptions and SentinelOptions beside it, one property per field, for the vorn.options
// module to fill. with_records() gives a copy whose records go where its log
// settings say. Used with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "client/client_options.h"

namespace vorn {

void bind_options(pybind11::module_& module);

// The options with a logger that hands records at options.log.level and up to
// Python's "vorn.engine" logger and, when options.log.file is set, to that file.
ClientOptions with_records(const ClientOptions& options);

}  // namespace vorn
