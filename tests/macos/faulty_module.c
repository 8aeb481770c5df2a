/* Every fault the dylib checks look for: the default install name, a second
   export of its own beside the entry point, a Python library linked, and
   macOS 13.0 (set by CMake) where 11.0 is required. */

int python_stub_version(void);

__attribute__((visibility("default"))) int leaked_helper(void) {
    return python_stub_version();
}

__attribute__((visibility("default"))) void* PyInit__strikeline(void) {
    return 0;
}
