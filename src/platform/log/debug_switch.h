// Reset of the per-terminal debug switches, for the platform's test interface.
#pragma once

namespace morva::platform {

void debug_switches_reset();

}  // namespace morva::platform
