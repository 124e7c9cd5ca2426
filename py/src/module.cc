// Module start-up for wisp_ctx._core.
#include <Python.h>

namespace {

PyObject* hello(PyObject*, PyObject*) { return PyUnicode_FromString("wisp-core"); }

PyMethodDef kMethods[] = {
    {"hello", hello, METH_NOARGS, "hello()\n--\n\nLinkage test: returns \"wisp-core\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_core", nullptr, 0, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModule_Create(&kModule); }
