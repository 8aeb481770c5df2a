// Exported with C linkage so the faulty module's leaked helper can call it.
extern "C" __attribute__((visibility("default"))) int python_stub_version() { return 312; }
