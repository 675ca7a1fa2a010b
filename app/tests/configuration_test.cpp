#include <gtest/gtest.h>

#include "app/configuration.h"

using namespace Orvane14;

TEST(Configuration, Placeholder) { EXPECT_EQ(Configuration::create(kOptionCount)->count(), 60u); }
