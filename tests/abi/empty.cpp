// The baseline for the load-time initialiser check: a shared library with nothing of its own
// to initialise, so its init_array holds only what the toolchain's C runtime puts there.
int quarnel_abi_empty() {
    return 0;
}
