// The check, before the listing is made, that the outfile is none of the
// board's own files.
#pragma once

#include <string_view>

#include "host/disk.h"

namespace run {

// Whether `output_name` is one of the board's own files, for any privilege:
// CONFIG.BBS, FILEAREA.BBS or any area's list file, through any link. A
// listing written there would destroy the file, or, where the board has
// none yet, be read as one by every later run.
//
// For an existing outfile a board that cannot be read far enough to tell
// stops the run here, before the outfile is touched. A new outfile has
// nothing to lose: its name is reserved while the board is checked, and a
// board that cannot be read is left for the listing to meet, keeping what
// it wrote.
bool outfile_is_board_file(host::OverwriteCheck& check, host::BoardSource& board,
                           std::string_view output_name, bool listing_is_new);

}  // namespace run
