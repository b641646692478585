// The shared library's module. The exported SKF_* functions and the entry point join
// it as the upper layers are built; until then it only links the lower layers.
