#include "platform/testing/platform_test.h"

namespace morva::platform_test {

// Each service registers its own reset here as it is added.
void reset() {
  // @@section resets
}

}  // namespace morva::platform_test
