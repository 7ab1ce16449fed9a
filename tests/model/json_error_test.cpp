/*
 * Checks that an error's text gains its line and column just when a position was given.
 */
#include "core/model/json_error.hpp"

#include <gtest/gtest.h>

TEST(ReadError, TextAddsPositionOnlyWhenThereIsOne) {
  EXPECT_EQ((hal::json::ReadError{"trailing characters", 2, 5}.text()), "trailing characters at line 2 column 5");
  EXPECT_EQ((hal::json::ReadError{"missing field `id`"}.text()), "missing field `id`");
}
