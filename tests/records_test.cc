#include <gtest/gtest.h>
#include "kvalt/records.h"
TEST(Records, Count) { EXPECT_EQ(kvalt::MSPRecord::kColumnCount, 69); }
