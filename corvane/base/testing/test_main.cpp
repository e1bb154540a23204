// The main of every test executable: tests find the source and build trees
// through CORVANE_SOURCE_DIR and CORVANE_BUILD_DIR, set here from the build
// when the caller has not set them, so a test binary runs the same under
// CTest and by hand.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("CORVANE_SOURCE_DIR", CORVANE_TEST_SOURCE_DIR, 0);
  setenv("CORVANE_BUILD_DIR", CORVANE_TEST_BINARY_DIR, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
