/*
 * Guards the sandbox and snapshots the exported tables before any case runs.
 */
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv) {
    sandbox::require_sandbox();
    sandbox::SandboxTest::keep_loaded_tables();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
