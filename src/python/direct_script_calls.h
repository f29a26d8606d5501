// eval_sha, eval_script and check of vorn._engine's blocking clients as
// methods that Python calls directly (vectorcall), for the arguments nearly
// every call passes: the digest, the text and the prefix a str or bytes, the
// keys a list or tuple of str or bytes, the arguments a list or tuple of int,
// eval_script's prefix by position or by keyword; check's arguments by
// position, its identity a str. pybind11's dispatch of the same call costs
// some five thousand instructions, a tenth of a round trip to a local server.
// Every other call (another kind of sequence, an object with __index__, a
// wrong argument, another keyword) goes on to the method that pybind11 bound,
// which converts or refuses it as it always has: both paths send the same
// command and raise the same errors.
#pragma once

#include <pybind11/pybind11.h>

#include "client/script_client.h"
#include "python/client_methods.h"

namespace vorn {

// Puts the direct eval_sha, eval_script and check on the class in place of
// the ones bound already (with the same docstrings), which they keep for the
// other calls. Once, at the module's initialization, after both are bound.
void def_direct_script_calls(pybind11::class_<ScriptClient>& script_client, const MethodDocs& docs);

}  // namespace vorn
