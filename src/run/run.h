// The run sequence: arguments, the listing, the header, the area walk.
#pragma once

#include <cstdio>
#include <string_view>

#include "host/disk.h"

namespace run {

// The privilege argument as a decimal integer: leading white space, an
// optional sign, digits up to the first non-digit; no digits give 0.
// Values beyond the 32-bit range saturate.
int parse_privilege(std::string_view text);

// Runs the whole program as started with `argv`, writing any message to
// `messages`. Returns the exit status. Every failure returns here.
int run_program(int argc, const char* const argv[], host::Disk& disk, std::FILE* messages);

}  // namespace run
