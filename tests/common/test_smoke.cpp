#include <gtest/gtest.h>
#include "kvt1.h"
TEST(Smoke, ResultCodesAreHex) { EXPECT_EQ(KVT1_ERR_SHMRELEASEFAIL, 0x10010); }
