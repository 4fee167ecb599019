// The program's messages. A run that meets one of these conditions stops
// there: the message goes to standard output and the exit status is 1.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace failure {

enum class Message {
  Usage = 1,           // fewer than two arguments
  NotInHomeDirectory,  // CONFIG.BBS cannot be opened
  CannotCreate,        // the listing cannot be created
  ListingIsBoardFile,  // the listing would be, or is, a board file: "Unable to creat" too
  AreaFileNotFound,    // FILEAREA.BBS cannot be opened
  ListFileNotFound,    // an admitted area's list file cannot be opened
  CannotWrite,         // the listing could not be written, flushed or closed
  CannotRead,          // a board file or an area directory could not be read
  OutOfMemory,         // the host had no memory left for the run
};

// Thrown where a condition is met and caught by the run sequence, which
// prints the message and ends the run with status 1.
struct Failure {
  Message message;
  std::string subject;  // the output name or board path the message names
};

[[noreturn]] void fail(Message message, std::string_view subject = {});

// Writes the message's text, with its subject, to `out`.
void print_message(std::FILE* out, const Failure& failure);

}  // namespace failure
