// The CPython module `_kernel`: the module body adds ABI, the classes and the module
// functions in their fixed order, each name also appended to __all__.
#include "py/records.hpp"

namespace kernel::py {
namespace {

PyModuleDef kernel_module = {
    PyModuleDef_HEAD_INIT, "_kernel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

bool add_classes(PyObject* m) {
  // The order of this list is the order of __all__. The service classes and the
  // module functions are added here, in their places, by the subsystems that own them:
  //   after _CanonicalRestoreCost: _CanonicalKernel
  //   after RuntimeSignal: SignalRouter
  //   after GovernanceVerdict: Governance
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
      &ClassOf<RuntimeSignalData>::type,
      &ClassOf<GovernanceVerdictData>::type,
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

bool add_functions(PyObject*) {
  // build_eval_messages, parse_verdict, verdict_output_schema, verifiable_operation_json,
  // evolution_validate_json, memory_authority_json, context_prepare_json and
  // context_verify_json are added here, in this order, with add_function.
  return true;
}

PyObject* create_module() {
  if (panic_type() == nullptr) return nullptr;
  PyRef m = PyRef::steal(PyModule_Create(&kernel_module));
  if (!m) return nullptr;
  if (!add_name(m.get(), "ABI", PyLong_FromLong(4))) return nullptr;
  if (!add_classes(m.get()) || !add_functions(m.get())) return nullptr;
  return m.release();
}

}  // namespace
}  // namespace kernel::py

PyMODINIT_FUNC PyInit__kernel(void) {
  using namespace kernel::py;
  return guarded(
      []() -> PyObject* {
        // The module and its types are process-wide: a second interpreter is refused.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
          PyErr_SetString(PyExc_ImportError, "_kernel can only be imported by the main interpreter");
          return nullptr;
        }
        if (g_module == nullptr) g_module = create_module();
        Py_XINCREF(g_module);
        return g_module;
      },
      static_cast<PyObject*>(nullptr));
}
