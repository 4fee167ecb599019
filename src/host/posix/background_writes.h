// The listing's writes made on a thread of their own, on a POSIX host.
// Writing a large listing costs its thread a good part of the run (the
// kernel copies every byte into the page cache), and that thread is the
// one the whole run waits for: so each piece is copied into one of a few
// buffers of this host's, and a writer thread writes the full buffers
// through the listing file (listing_file.h) while the listing fills the
// next. The writer thread makes the writes the listing's thread would have
// made, in the same order, only larger and later, and after each asks the
// kernel to start writing it back (ListingFile::start_writeback), which the
// listing's thread does not.
#pragma once

#include <memory>

#include "host/disk.h"
#include "host/posix/listing_file.h"
#include "host/resource_owner.h"

namespace host::posix {

// `file` with its writes made on a thread of its own. Where no thread can
// be started, or no memory mapped for its buffers, `file` itself: its
// writes are then made on the calling thread, as they were.
//
// The thread is the calling thread's: a write that fails on it is
// reported by the next write, or by close, as the failed write itself
// would have been reported, and nothing handed over after it reaches the
// file. While it runs, `owner` holds it as its writer: where memory runs
// short the owner ends it (before the look-up workers), giving back its
// stack and buffers, and from then on the writes are made on the calling
// thread. The listing lives no longer than `owner`.
std::unique_ptr<OutputFile> write_in_background(std::unique_ptr<ListingFile> file,
                                                ResourceOwner& owner);

}  // namespace host::posix
