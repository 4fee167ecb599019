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
// any thread in the directory found for it. `resolve_again`: the path is
// to be resolved again the whole way on the caller's thread.
struct LastStep {
  FoundPath found;
  Search search = Search::missing;
  bool rooted = false;
  bool directory_found = false;
  SameFile answer = SameFile::no;
  bool resolve_again = false;
  bool out_of_memory = false;
};
struct LastSteps {
  struct stat output;
  const NewFile* new_file = nullptr;
  CheckFindings* findings = nullptr;
  LastStep steps[SameFileBlock::kCapacity];
};

bool is_directory_of(int directory_fd, const NewFile& file) {
  struct stat st;
  return fstat(directory_fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

// For a listing not made yet: only the directory it would be made in can
// hold it, and that one is left to the caller, which resolves the path as
// if the listing were there. In any other directory the path is not the
// listing, found or not; only a rooted path missing here may still lead
// to it under a further base, which takes finding whether it is here.
void find_last_step_for_new_file(LastSteps& all, LastStep& step) {
  int directory = step.found.directory.fd();
  if (is_directory_of(directory, *all.new_file)) {
    step.resolve_again = true;
    return;
  }
  step.answer = SameFile::no;
  if (!step.rooted) return;
  std::string match;
  step.search = find_in_directory(directory, step.found.name, match, nullptr);
  step.resolve_again = step.search != Search::found;
}

void find_last_step(void* checks, std::size_t piece) {
  LastSteps& all = *static_cast<LastSteps*>(checks);
  LastStep& step = all.steps[piece];
  if (step.search != Search::found) {
    step.answer = unknown(step.search) ? SameFile::cannot_tell : SameFile::no;
    step.resolve_again = step.answer == SameFile::cannot_tell;
    return;
  }
  step.directory_found = true;
  try {
    if (all.new_file) {
      find_last_step_for_new_file(all, step);
      return;
    }
    std::string match;
    int directory = step.found.directory.fd();
    OtherSpelling read;
    step.search = find_in_directory(directory, step.found.name, match, nullptr, &read);
    if (step.search == Search::found) {
      step.answer = compare_found(all.output, directory, match);
      // Found only by reading the directory, and not the outfile: kept
      // for the walk.
      if (read.read && step.answer == SameFile::no) {
        all.findings->add(read.directory, step.found.name, {match, read.names_folded});
      }
    } else {
      step.answer = unknown(step.search) ? SameFile::cannot_tell : SameFile::no;
    }
    step.resolve_again =
        step.answer == SameFile::cannot_tell || (step.search == Search::missing && step.rooted);
  } catch (const std::bad_alloc&) {
    step.out_of_memory = true;
  }
}

// Whether finding the last steps is worth the pool's threads: only where
// they may scan directories side by side. For a new listing only a rooted
// path may scan, and the threads would otherwise start before the listing
// needs them, with the room their stacks take. A single path has nothing
// to run beside: its directory, perhaps a large one, is scanned on this
// thread, as without the pool, and not on a worker whose stack and heap
// would take room that the scan then lacks under a tight address-space
// limit.
bool needs_scans(const LastSteps& all, std::size_t count) {
  if (count < 2) return false;
  if (!all.new_file) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (all.steps[i].search == Search::found && all.steps[i].rooted) return true;
  }
  return false;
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

void check_side_by_side(const struct stat* output, const NewFile* new_file, SameFileBlock& block,
                        ScannedDirectories& scans, LookUpPool& pool,
                        std::bitset<SameFileBlock::kCapacity>& again, CheckFindings& findings) {
  // Some KiB: kept off the stack, which may be small.
  auto checks = std::make_unique<LastSteps>();
  LastSteps& steps = *checks;
  if (output) steps.output = *output;
  steps.new_file = new_file;
  steps.findings = &findings;
  for (std::size_t i = 0; i < block.count; ++i) {
    LastStep& step = steps.steps[i];
    step.search = find_board_path_directory(block.paths[i], step.found, step.rooted, scans);
  }
  if (needs_scans(steps, block.count)) {
    LookUpPool::Task task{find_last_step, &steps, block.count};
    pool.start_task(task);
    pool.finish_task(task);
  } else {
    for (std::size_t i = 0; i < block.count; ++i) find_last_step(&steps, i);
  }
  // The directories go first, before any path is resolved again.
  for (std::size_t i = 0; i < block.count; ++i) steps.steps[i].found.directory = DirectoryHandle();
  for (std::size_t i = 0; i < block.count; ++i) {
    const LastStep& step = steps.steps[i];
    if (step.out_of_memory) throw std::bad_alloc();
    again[i] = step.resolve_again;
    block.answers[i] = step.answer;
  }
}

}  // namespace host::posix
