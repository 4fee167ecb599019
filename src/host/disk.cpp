#include "host/disk.h"

namespace host {

void Disk::expect_list_file(std::string_view) {}

void Disk::start_look_ups(LookUpBlock& block) {
  std::size_t i = 0;
  for (; i < block.count; ++i) {
    block.answers[i] = look_up(block.names[i], block.facts[i]);
    if (block.answers[i] == LookUp::failed) break;
  }
  for (; i < block.count; ++i) block.answers[i] = LookUp::failed;
}

void Disk::finish_look_ups(LookUpBlock&) {}

}  // namespace host
