// The CPython module `_kernel`: the module body adds ABI, the classes and the module
// functions in their fixed order, each name also appended to __all__.
#include "py/records.hpp"

#ifdef KERNEL_PY_PROBE
#define KERNEL_PY_MODULE_NAME "_kernel_probe"
#define KERNEL_PY_INIT PyInit__kernel_probe
#else
#define KERNEL_PY_MODULE_NAME "_kernel"
#define KERNEL_PY_INIT PyInit__kernel
#endif

namespace kernel::py {

PyTypeObject* canonical_kernel_type();  // canonical_kernel.cpp
PyTypeObject* signal_router_type();  // signal_router.cpp
PyTypeObject* governance_type();     // governance.cpp
bool add_eval_functions(PyObject* module);  // eval_functions.cpp
bool add_verifiable_function(PyObject* module);  // verifiable.cpp
bool add_evolution_function(PyObject* module);  // evolution.cpp
bool add_memory_authority_function(PyObject* module);  // memory_authority.cpp
bool add_context_dispatch_functions(PyObject* module);  // context_dispatch.cpp

#ifdef KERNEL_PY_PROBE
bool add_probe_functions(PyObject* module);  // probe.cpp
#endif

namespace {

PyObject* g_module = nullptr;

bool add_classes(PyObject* m) {
  // The order of this list is the order of __all__. The service classes and the
  // module functions are added here, in their places, by the subsystems that own them:
  PyTypeObject* (*const classes[])() = {
      &ClassOf<ContentPartData>::type,
      &ClassOf<ModelMessageData>::type,
      &ClassOf<ToolCallData>::type,
      &ClassOf<ToolExecutionResultData>::type,
      &ClassOf<ToolSchemaData>::type,
      &ClassOf<RuntimeTaskData>::type,
      &ClassOf<LoopPolicyData>::type,
      &ClassOf<LoopResultData>::type,
      &ClassOf<TaskUpdateData>::type,
      &ClassOf<SkillMetadataData>::type,
      &ClassOf<PreparationData>::type,
      &ClassOf<CommitData>::type,
      &ClassOf<CheckpointData>::type,
      &ClassOf<RestoreCostData>::type,
      &canonical_kernel_type,
      &ClassOf<RuntimeSignalData>::type,
      &signal_router_type,
      &ClassOf<GovernanceVerdictData>::type,
      &governance_type,
      &ClassOf<SessionDataData>::type,
      &ClassOf<MemoryScopeData>::type,
      &ClassOf<MemoryProvenanceData>::type,
      &ClassOf<MemoryRecordData>::type,
      &ClassOf<CriterionResultData>::type,
      &ClassOf<SkillCandidateData>::type,
      &ClassOf<VerdictData>::type,
  };
  for (auto type : classes)
    if (!add_class(m, type())) return false;
  return true;
}

bool add_functions(PyObject* m) {
  // build_eval_messages, parse_verdict, verdict_output_schema, verifiable_operation_json,
  // evolution_validate_json, memory_authority_json, context_prepare_json and
  // context_verify_json are added here, in this order, with add_function.
  return add_eval_functions(m) && add_verifiable_function(m) && add_evolution_function(m) &&
         add_memory_authority_function(m) && add_context_dispatch_functions(m);
}

PyObject* build_module() {
  if (panic_type() == nullptr) return nullptr;
  PyRef m = PyRef::steal(PyModule_New(KERNEL_PY_MODULE_NAME));
  if (!m) return nullptr;
  if (!add_name(m.get(), "ABI", PyLong_FromLong(4))) return nullptr;
  if (!add_classes(m.get()) || !add_functions(m.get())) return nullptr;
#ifdef KERNEL_PY_PROBE
  if (!add_probe_functions(m.get())) return nullptr;
#endif
  return m.release();
}

// Runs on every import that finds the module missing from sys.modules: the module
// and its types are process-wide, so the first import builds it, later ones get the
// same object, and an import by a second interpreter is refused.
PyObject* create_module(PyObject*, PyModuleDef*) {
  return guarded(
      []() -> PyObject* {
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
          PyErr_SetString(PyExc_ImportError, KERNEL_PY_MODULE_NAME " can only be imported by the main interpreter");
          return nullptr;
        }
        if (g_module == nullptr) g_module = build_module();
        Py_XINCREF(g_module);
        return g_module;
      },
      static_cast<PyObject*>(nullptr));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, KERNEL_PY_MODULE_NAME, nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kernel::py

// Loading the library runs nothing; the import runs create_module.
PyMODINIT_FUNC KERNEL_PY_INIT(void) { return PyModuleDef_Init(&kernel::py::module_def); }
