/*
 * Compares a block of board paths with one file in two stages. The calling thread finds each
 * path's directory, as the scans are shared; find_last_step then looks for each last name on the
 * pool, filling that path's own LastStep. Back on the calling thread, the results become answers
 * and marks for another try.
 */
#include "host/posix/overwrite_check.h"

#include <cerrno>
#include <memory>
#include <new>

namespace host::posix {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last component of a path checked against the listing, found on
// any thread in the directory found for it.
struct LastStep {
  FoundPath found;
  Search search = Search::missing;
  bool rooted = false;
  SameFile answer = SameFile::no;
  bool out_of_memory = false;
};
struct LastSteps {
  struct stat output;
  LastStep steps[SameFileBlock::kCapacity];
};

void find_last_step(void* checks, std::size_t piece) {
  LastSteps& all = *static_cast<LastSteps*>(checks);
  LastStep& step = all.steps[piece];
  if (step.search != Search::found) {
    step.answer = unknown(step.search) ? SameFile::cannot_tell : SameFile::no;
    return;
  }
  try {
    std::string match;
    int directory = step.found.directory.fd();
    step.search = find_in_directory(directory, step.found.name, match, nullptr);
    if (step.search == Search::found) {
      step.answer = compare_found(all.output, directory, match);
    } else {
      step.answer = unknown(step.search) ? SameFile::cannot_tell : SameFile::no;
    }
  } catch (const std::bad_alloc&) {
    // Kept as a flag so that the exception does not leave the pool's task; check_side_by_side
    // throws it again on the calling thread.
    step.out_of_memory = true;
  }
}

}  // namespace

SameFile compare_found(const struct stat& output, int directory_fd, const std::string& name) {
  struct stat board_file;
  // With flags 0 a symbolic link is followed, so a link to the output compares equal to it.
  if (fstatat(directory_fd, name.c_str(), &board_file, 0) != 0) {
    return is_absent_error(errno) ? SameFile::no : SameFile::cannot_tell;
  }
  return same_file(output, board_file) ? SameFile::yes : SameFile::no;
}

void check_side_by_side(const struct stat& output, SameFileBlock& block, ScannedDirectories& scans,
                        LookUpPool& pool, std::bitset<SameFileBlock::kCapacity>& again) {
  // Some KiB: kept off the stack, which may be small.
  auto checks = std::make_unique<LastSteps>();
  LastSteps& steps = *checks;
  steps.output = output;
  for (std::size_t i = 0; i < block.count; ++i) {
    LastStep& step = steps.steps[i];
    step.search = find_board_path_directory(block.paths[i], step.found, step.rooted, scans);
  }
  LookUpPool::Task task{find_last_step, &steps, block.count};
  pool.start_task(task);
  pool.finish_task(task);
  // The directories go first, before any path is resolved again.
  for (std::size_t i = 0; i < block.count; ++i) steps.steps[i].found.directory = DirectoryHandle();
  for (std::size_t i = 0; i < block.count; ++i) {
    const LastStep& step = steps.steps[i];
    if (step.out_of_memory) throw std::bad_alloc();
    // `search` may come from either stage: a directory that was found but lacks the name ends as
    // missing, and if rooted gets answer no with again[i] set.
    again[i] =
        step.answer == SameFile::cannot_tell || (step.search == Search::missing && step.rooted);
    block.answers[i] = step.answer;
  }
}

}  // namespace host::posix
