// Every fault the dylib checks look for: the default install name, a second
// export of its own beside the entry point, a Python library linked, and
// macOS 13.0 (set by CMake) where 11.0 is required.

extern "C" int python_stub_version();

extern "C" __attribute__((visibility("default"))) int leaked_helper() {
    return python_stub_version();
}

extern "C" __attribute__((visibility("default"))) void* PyInit__strikeline() {
    return nullptr;
}
