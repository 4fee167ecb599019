// The listing's writes made on a thread of their own, on a POSIX host.
// Writing a large listing costs its thread a good part of the run (the
// kernel copies every byte into the page cache), and that thread is the
// one the whole run waits for: so each piece is copied into one of a few
// buffers of this host's, and a writer thread writes the full buffers
// through the listing file (listing_file.h) while the listing fills the
// next. The writer thread makes the very calls the listing's thread made,
// in the same order: only larger and later.
#pragma once

#include <memory>

#include "host/disk.h"
#include "host/posix/listing_file.h"

namespace host::posix {

// `file` with its writes made on a thread of its own. Where no thread can
// be started, or no memory mapped for its buffers, `file` itself: its
// writes are then made on the calling thread, as they were.
//
// The thread is the calling thread's: a write that fails on it is
// reported by the next write, or by close, as the failed write itself
// would have been reported, and nothing handed over after it reaches the
// file. Where an
// allocation fails on the calling thread, the writer thread is ended
// first, giving back its stack and buffers, and the allocation tried
// again: from then on the writes are made on the calling thread.
std::unique_ptr<OutputFile> write_in_background(std::unique_ptr<ListingFile> file);

}  // namespace host::posix
