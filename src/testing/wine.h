#pragma once

// Whether the test runs under wine, for the few behaviours wine does not
// reproduce (such tests state the reason). For tests only.

namespace testing_support {

bool running_under_wine();

}  // namespace testing_support
