#include "doors/doors.h"

#include <gtest/gtest.h>

TEST(Doors, Placeholder) { EXPECT_EQ(quorvalis::doors::dorInfoName(10), "DORINFOA.DEF"); }
