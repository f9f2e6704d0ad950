/*
 * Registers the starting thread as the main thread, then runs the tests.
 */
#include <gtest/gtest.h>

#include "platform/Handoff.h"

int main(int argc, char** argv) {
    platform::setMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
