// Test module for the platform's module loader: a shared object without the resources symbol.
extern "C" int plat_nores_marker() {
    return 1;
}
