/*
 * Runs the program on the real disk, with messages on standard output.
 */
#include <cstdio>

#include "host/disk.h"
#include "run/run.h"

int main(int argc, char* argv[]) {
  std::unique_ptr<host::Disk> disk = host::make_real_disk();
  return run::run_program(argc, argv, *disk, stdout);
}
