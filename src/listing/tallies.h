#pragma once

#include <cstdint>

namespace listing {

// Files and bytes counted in the current area and in the whole run.
struct Tallies {
  std::int64_t area_files = 0;
  std::int64_t area_bytes = 0;
  std::int64_t total_files = 0;
  std::int64_t total_bytes = 0;

  void count(std::int64_t size) {
    ++area_files;
    area_bytes += size;
    ++total_files;
    total_bytes += size;
  }
  void start_area() { area_files = area_bytes = 0; }
};

}  // namespace listing
