#include <cstdio>
#include <cstdlib>
#include <new>

#include "failure/messages.h"
#include "host/disk.h"
#include "run/run.h"

namespace {

// Where the host cannot have the memory it starts with (its pool of
// look-ups among it), not even an exception may be left to throw: the run
// says so at once, as it would of any memory it runs out of later.
void out_of_memory_at_start() {
  failure::print_message(stdout, {failure::Message::OutOfMemory, {}});
  std::exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::new_handler before = std::set_new_handler(out_of_memory_at_start);
  std::unique_ptr<host::Disk> disk = host::make_real_disk();
  if (std::get_new_handler() == out_of_memory_at_start) std::set_new_handler(before);
  return run::run_program(argc, argv, *disk, stdout);
}
