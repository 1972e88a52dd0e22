// Module definition of qor_py_sdk: attributes, registration of every binding in a fixed order, and the
// three lifecycle functions. No binding releases the interpreter lock.
#include <nanobind/nanobind.h>

#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"
#include "core/uuid.h"

namespace nb = nanobind;

NB_MODULE(qor_py_sdk, m) {
  m.doc() = "Qor SDK Python bindings for authoring and serializing scene assets.";
  m.attr("__version__") = "0.1.5";

  qor::bindings::set_module_name("Qor Python SDK");
  qor::sdk::register_math_bindings(m);
  qor::sdk::register_scene_bindings(m);

  m.def("startup", &qor::bindings::python_startup,
        "Initialize the Qor SDK's global memory and string-cache subsystems. Must be called once before any "
        "other SDK call.");
  m.def("shutdown", &qor::bindings::python_shutdown, "Shutdown the Qor SDK");
  m.def("generate_uuid", [] { return qor::generate_uuid(); },
        "Return a fresh 64-bit UUID from the SDK's global generator.");
}
