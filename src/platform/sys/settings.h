// Process-wide platform settings: which virtual device context (VDC) this process belongs to and
// where the platform keeps that VDC's files (the server's socket, the segment files).
//
// The VDC comes from MORVA_VDC (default 1); the runtime base from MORVA_RUNDIR (default /run/morva
// for root, else $XDG_RUNTIME_DIR/morva or /tmp/morva-<uid>).  The VDC's own directory is
// <base>/vdc-<N>.  Programs with --vdc/--rundir options and tests override both before first use.
#pragma once

#include <cstdint>
#include <string>

namespace morva::platform {

uint32_t vdc_number();

// The VDC's runtime directory, created (mode 0700) on first use; empty when it cannot be created.
std::string runtime_dir();

// The VDC's runtime directory as a path, created or not: a client only looks for what a server
// made, and must not leave directories behind for a mistyped base.
std::string runtime_dir_path();

// The runtime base directory, without the VDC part.
std::string runtime_base();

// Overrides for programs and tests; they take effect for every later call in this process.
void set_vdc_number(uint32_t vdc);
void set_runtime_base(const std::string& base);

}  // namespace morva::platform
