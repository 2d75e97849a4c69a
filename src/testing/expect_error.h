#pragma once

// Checks a failed result's message against a table row: an expected text that
// ends in ": " is a prefix (a library's own description follows), any other
// text must match whole. For tests only; header-only.

#include <string>

#include <gtest/gtest.h>

#include "base/result.h"

namespace testing_support {

template <class T>
void expect_error_message(const Result<T>& result, const std::string& expected) {
  ASSERT_FALSE(result);
  const std::string& message = result.error().message;
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(message.starts_with(expected)) << message;
    EXPECT_GT(message.size(), expected.size());
  } else {
    EXPECT_EQ(message, expected);
  }
}

}  // namespace testing_support
