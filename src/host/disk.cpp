/*
 * Sequential fallbacks that answer a block of look-ups or same-file checks through one call per
 * item.
 */
#include "host/disk.h"

namespace host {

void look_up_one_by_one(BoardSource& source, LookUpBlock& block) {
  std::size_t i = 0;
  for (; i < block.count; ++i) {
    block.answers[i] = source.look_up(block.names[i], block.facts[i]);
    if (block.answers[i] == LookUp::failed) break;
  }
  // Starts at the failed item, so the names after it count as failed without being asked.
  for (; i < block.count; ++i) block.answers[i] = LookUp::failed;
}

void check_one_by_one(OverwriteCheck& check, std::string_view output_name, SameFileBlock& block) {
  for (std::size_t i = 0; i < block.count; ++i) {
    block.answers[i] = check.is_same_file(output_name, block.paths[i]);
  }
}

}  // namespace host
