// board_from_manifest MANIFEST DIR: builds the board a manifest describes under DIR.
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "board_builder/board_builder.h"

// Returns 2 for a wrong argument count, and 1 when the manifest cannot be opened or the build
// throws.
int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::cerr << "usage: board_from_manifest MANIFEST DIR\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "board_from_manifest: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream manifest;
  manifest << in.rdbuf();
  try {
    // Sized files are created while lines are still being parsed, so a malformed later line leaves
    // them under DIR; the config, area and list files follow only after the last line.
    boardgen::build_from_manifest(manifest.str(), argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "board_from_manifest: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
