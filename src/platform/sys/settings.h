// Process-wide platform settings: which virtual device context (VDC) this process belongs to and
// where the platform keeps that VDC's files (the server's socket, the segment files).
//
// The VDC comes from MORVA_VDC (default 1); the runtime base from MORVA_RUNDIR (default /run/morva
// for root, else $XDG_RUNTIME_DIR/morva or /tmp/morva-<uid>).  The VDC's own directory is
// <base>/vdc-<N>.  Programs with --vdc/--rundir options and tests override both before first use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace morva::platform {

uint32_t vdc_number();

// The VDC's runtime directory, created (mode 0700) on first use; empty when it cannot be created
// or is refused (errno EPERM, the refusal noted as file_trust.h says): the base and the VDC's
// directory must belong to root, this process's user or the server's user (the base's owner, when
// the base sits where only root or this user could have put it) and be writable by nobody else.
std::string runtime_dir();

// The VDC's runtime directory as a path, created or not: a client only looks for what a server
// made, and must not leave directories behind for a mistyped base.
std::string runtime_dir_path();

// The server's claim on its runtime directories: both must be its own user's and writable by
// nobody else (refused otherwise, as runtime_dir() refuses).  They are then given to `group`
// (mode 02750, so that the files made in them belong to the group too), or kept to the owner
// (0700) when group is kNoGroup or cannot be given.  The VDC's directory, or empty.
inline constexpr gid_t kNoGroup = gid_t(-1);
std::string claim_runtime_dir(gid_t group);

// The same claim and acceptance for a VDC directory under another base (the segment directory,
// when it is not the runtime directory): <base>/vdc-<N>, or empty.  The claim gives it the group
// the runtime directories were given (the setting's before they were claimed).  Accepting creates
// nothing there; it accepts the runtime directory first, and then takes only directories of the
// user that owns it (or root, or this process's).
std::string claim_vdc_dir(const std::string& base);
std::string accepted_vdc_dir(const std::string& base);

// The group whose members may read the RIB and send requests: MORVA_GROUP, a name or a number,
// default "morva".  kNoGroup when no such group exists.
gid_t runtime_group();
void set_runtime_group(const std::string& name_or_number);

// The runtime base directory, without the VDC part.
std::string runtime_base();

// Overrides for programs and tests; they take effect for every later call in this process.
void set_vdc_number(uint32_t vdc);
void set_runtime_base(const std::string& base);

}  // namespace morva::platform

namespace morva::platform {

// A numeric setting from the environment variable `name`, clamped to [low, high]; `fallback`
// when unset or not a plain decimal number.
uint32_t setting_number(const char* name, uint32_t fallback, uint32_t low, uint32_t high);

}  // namespace morva::platform
