/* Exported function that the faulty module's leaked helper calls; returns a fixed number. */
__attribute__((visibility("default"))) int python_stub_version(void) { return 312; }
