#include "app/updater.h"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) {}
