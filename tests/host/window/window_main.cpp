// The entry of the window tests that need only a display and a private home.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "window_support.h"

int main(int argc, char** argv) {
  velatone::testing::use_private_home();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
