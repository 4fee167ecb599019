/*
 * Default answers for a host without background work: start_look_ups has all answers in before it
 * returns, so finish_look_ups has nothing to wait for.
 */
#include "host/disk.h"

namespace host {

void BoardSource::expect_list_file(std::string_view) {}

void BoardSource::start_look_ups(LookUpBlock& block) {
  std::size_t i = 0;
  for (; i < block.count; ++i) {
    block.answers[i] = look_up(block.names[i], block.facts[i]);
    if (block.answers[i] == LookUp::failed) break;
  }
  // Starts at the failed name itself, or does nothing when none failed.
  for (; i < block.count; ++i) block.answers[i] = LookUp::failed;
}

void BoardSource::finish_look_ups(LookUpBlock&) {}

void OverwriteCheck::check_same_files(std::string_view output_name, SameFileBlock& block) {
  for (std::size_t i = 0; i < block.count; ++i) {
    block.answers[i] = is_same_file(output_name, block.paths[i]);
  }
}

}  // namespace host
