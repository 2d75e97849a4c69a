// Test-only: compiled into tessal_testing, never into the product.

#include "testing/wine.h"

namespace testing_support {

bool running_under_wine() { return false; }

}  // namespace testing_support
