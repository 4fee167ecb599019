// with_threads THREADS OUTFILE PRIVILEGE: dorvanex with a given number of
// look-up threads, for measuring the pool size (the program itself picks
// its own and reads no settings).
#include <cstdio>
#include <cstdlib>

#include "host/disk.h"
#include "run/run.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_threads THREADS OUTFILE PRIVILEGE\n");
    return 2;
  }
  unsigned threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  std::unique_ptr<host::Disk> disk = host::make_real_disk(threads);
  argv[1] = argv[0];
  return run::run_program(argc - 1, argv + 1, *disk, stdout);
}
