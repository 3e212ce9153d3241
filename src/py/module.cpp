// The CPython module `_kernel`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef kernel_module = {
    PyModuleDef_HEAD_INIT, "_kernel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kernel(void) {
  PyObject* m = PyModule_Create(&kernel_module);
  if (m == nullptr) return nullptr;
  if (PyModule_AddIntConstant(m, "ABI", 4) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
