/*
 * Keeps a board's files, the outfiles and the directories in memory, runs the program against them
 * and can make chosen steps fail. A test fills the maps and sets faults, then run_on hands the
 * disk to the program and collects status, messages and listing. The disk's calls go through log,
 * which records them and runs the test's hooks, while replacement operations go through step.
 * Listings write into the disk's outfiles_ directly or by way of a new file. Look-ups use the area
 * of the list file opened last, and blocks of them must be finished in the order they were
 * started.
 */
#include "memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "board/layout.h"
#include "run/run.h"
#include "test_board.h"

namespace testing_support {

namespace {

// list() appends this when it stores a list, and area_path_of takes it off again, so both must use
// the same text to reach the same directory.
constexpr std::string_view kListFileSuffix = "\\KESTRANO.BBS";

// The area path of a list file's stored path: what comes before its last
// separator, as the board stores an area's list file under its path.
std::string area_path_of(std::string_view list_path) {
  // The size test comes first because the subtraction would wrap for a shorter path.
  // "A\KESTRANO.BBS" gives "A".
  if (list_path.size() >= kListFileSuffix.size() &&
      list_path.substr(list_path.size() - kListFileSuffix.size()) == kListFileSuffix) {
    return std::string(list_path.substr(0, list_path.size() - kListFileSuffix.size()));
  }
  // Other list names lose what follows the last separator of either kind: "A\B/C.TXT" gives "A\B",
  // and a name without a separator gives an empty area path.
  std::size_t separator = list_path.find_last_of("\\/");
  return separator == std::string_view::npos ? std::string()
                                             : std::string(list_path.substr(0, separator));
}

}  // namespace

// A board file's bytes, read from a copy taken when it was opened, failing
// after the good bytes where the test asked for it.
class MemoryDisk::MemoryBoardFile : public host::BoardFile {
 public:
  MemoryBoardFile(std::string bytes, std::optional<std::size_t> good_bytes, std::size_t* open_count)
      : bytes_(std::move(bytes)), good_bytes_(good_bytes), open_count_(open_count) {
    // The count goes up here and down in the destructor, so it always tells how many counted files
    // are alive at once.
    if (open_count_) ++*open_count_;
  }
  ~MemoryBoardFile() override {
    if (open_count_) --*open_count_;
  }

  // Succeeds with got at zero at the true end, and fails only when the good bytes are used up with
  // more behind them. With 10 bytes and a limit of 4, a read of 8 gets 4 and succeeds, and the
  // next read fails. A limit at or past the size never fails.
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    got = 0;
    std::size_t end = bytes_.size();
    if (good_bytes_) {
      if (at_ >= *good_bytes_ && at_ < end) return false;
      end = std::min(end, *good_bytes_);
    }
    got = std::min(size, end - at_);
    std::memcpy(buffer, bytes_.data() + at_, got);
    at_ += got;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::optional<std::size_t> good_bytes_;
  std::size_t* open_count_;  // the disk's count of open list files, or null
};

// The listing. Written beside the outfile, it takes the outfile's name when
// closed, and after a failed run only where there was no outfile (which
// then stays as it was); written in place, every byte goes straight to the
// outfile.
class MemoryDisk::MemoryListing : public host::OutputFile {
 public:
  MemoryListing(MemoryDisk& disk, std::string name, bool beside, bool replaces)
      : disk_(disk), name_(std::move(name)), beside_(beside), replaces_(replaces) {}

  // The write limit covers the whole life of the listing, not one call. With a limit of 10 and 8
  // bytes written, a write of 5 keeps 2 bytes and returns false, so the short part stays in the
  // target.
  bool write(const char* bytes, std::size_t size) override {
    std::size_t room = size;
    if (disk_.write_limit_) {
      std::size_t left = written_ < *disk_.write_limit_ ? *disk_.write_limit_ - written_ : 0;
      room = std::min(size, left);
    }
    std::string& target = beside_ ? new_bytes_ : disk_.outfiles_[name_];
    target.append(bytes, room);
    written_ += room;
    return room == size;
  }

  host::Closed close(host::RunEnd end, std::string_view tail) override {
    if (end == host::RunEnd::made_a_board_file) {
      // A listing that turned out to be a board file is not kept: the tail is ignored, bytes
      // written beside are dropped with this object, and an outfile written in place is erased.
      disk_.log("remove");
      if (!beside_) disk_.outfiles_.erase(name_);
      return host::Closed::done;
    }
    // What the run still held is written first, where it is kept; a write
    // of it that fails makes the run a failed one.
    bool written =
        (end == host::RunEnd::failed && beside_ && replaces_) || write(tail.data(), tail.size());
    // Must come before the next test, so that a tail that did not fit also leaves an existing
    // outfile alone when writing beside it.
    if (!written) end = host::RunEnd::failed;
    // The tail was skipped if the run had already failed, which leaves written true and the drop
    // reported as done. A failure here means that the tail itself could not be written.
    if (end == host::RunEnd::failed && beside_ && replaces_) {
      disk_.log("drop");
      return written ? host::Closed::done : host::Closed::failed;
    }
    disk_.log("close");
    // The bytes are moved into place before fail_close_ is looked at, so a close that is made to
    // fail still leaves the new outfile behind.
    if (beside_) disk_.outfiles_[name_] = new_bytes_;
    return written && !disk_.fail_close_ ? host::Closed::done : host::Closed::failed;
  }

 private:
  MemoryDisk& disk_;
  std::string name_;
  bool beside_;
  bool replaces_;  // an outfile was there when the listing was made
  std::string new_bytes_;
  std::size_t written_ = 0;
};

namespace {

// Thrown at the file operation where a test kills the run.
struct Killed {};

}  // namespace

// The files of the hosts' replacement: the outfile in the disk's outfiles,
// the new file beside it, and the room they share. Each operation is
// logged, may be made to fail, and may be where the run is killed.
class MemoryDisk::MemoryFiles : public host::ReplacementFiles {
 public:
  using Result = host::FileResult;

  MemoryFiles(MemoryDisk& disk, std::string name) : disk_(disk), name_(std::move(name)) {
    auto old = disk_.outfiles_.find(name_);
    // The old outfile's bytes are added because they already take up space next to the free room:
    // 100 free and an old file of 40 give 140. Without a set room, a very large number takes its
    // place. The sum is fixed here and later growth is measured against it.
    capacity_ = (disk_.room_ ? *disk_.room_ : std::size_t{1} << 40) +
                (old != disk_.outfiles_.end() ? old->second.size() : 0);
  }

  // Needs the new file that create_listing makes for the ways other than in_place. With a capacity
  // of 140, an outfile of 40 and 30 bytes already in the new file, 70 are left, so a write of 80
  // appends 70 and answers no_room.
  Result write_new(const char* bytes, std::size_t size) override {
    if (auto forced = step("write_new")) return *forced;
    std::size_t used = disk_.new_file_->size() + outfile_room();
    std::size_t fits = used < capacity_ ? std::min(size, capacity_ - used) : 0;
    disk_.new_file_->append(bytes, fits);
    return fits == size ? Result::done : Result::no_room;
  }
  Result sync_new() override { return step("sync_new").value_or(Result::done); }
  Result give_new_the_owner() override { return step("give_new_the_owner").value_or(Result::done); }
  Result give_new_the_mode() override { return step("give_new_the_mode").value_or(Result::done); }
  // Resetting the new file after the copy gives its room back and turns a later remove_new into a
  // no-op that is not even logged.
  Result rename_new() override {
    if (auto forced = step("rename_new")) return *forced;
    disk_.outfiles_[name_] = *disk_.new_file_;
    disk_.new_file_.reset();
    return Result::done;
  }
  void empty_new() override {
    // The step comes first here, so the call is logged even without a new file, whereas remove_new
    // checks for the file before it logs. An engaged result is a forced answer and leaves the file
    // as it is.
    if (step("empty_new") || !disk_.new_file_) return;
    disk_.new_file_->clear();
  }
  void remove_new() override {
    if (!disk_.new_file_ || step("remove_new")) return;
    disk_.new_file_.reset();
  }
  void close_new() override { step("close_new"); }

  Result open_outfile() override { return step("open_outfile").value_or(Result::done); }
  // The new file and the outfile must fit together. With a capacity of 140 and a new file of 60,
  // asking for 80 succeeds and 90 answers no_room. The reservation never shrinks, and outfile_room
  // counts it against later writes to the new file.
  Result reserve_outfile(std::uint64_t size) override {
    if (auto forced = step("reserve_outfile")) return *forced;
    std::size_t kept = disk_.new_file_ ? disk_.new_file_->size() : 0;
    std::size_t wanted = std::max<std::size_t>(outfile().size(), size);
    if (kept + wanted > capacity_) return Result::no_room;
    reserved_ = std::max<std::size_t>(reserved_, size);
    return Result::done;
  }
  Result write_outfile(const char* bytes, std::size_t size) override {
    if (auto forced = step("write_outfile")) return *forced;
    return over_outfile(bytes, size);
  }
  // The new file is kept after the copy and goes on taking up room, so the outfile can grow only
  // into what is left beside it.
  Result copy_new_to_outfile(std::uint64_t size) override {
    if (auto forced = step("copy_new_to_outfile")) return *forced;
    std::string copy = disk_.new_file_->substr(0, size);
    return over_outfile(copy.data(), copy.size());
  }
  Result end_outfile() override {
    if (auto forced = step("end_outfile")) return *forced;
    // Writes go over the old bytes without shortening the file, so this cuts off the old tail: 60
    // bytes written over an outfile of 100 leave 60.
    outfile().resize(at_);
    return Result::done;
  }
  void close_outfile() override { step("close_outfile"); }
  // The flag is set whatever step returns, since the call has no result to carry a fault;
  // end_held_signals clears it in the same way.
  void hold_ending_signals() override {
    step("hold_ending_signals");
    disk_.signals_held_ = true;
  }
  void end_held_signals() override {
    step("end_held_signals");
    disk_.signals_held_ = false;
  }
  bool outfile_was_held() const override { return false; }

 private:
  std::string& outfile() { return disk_.outfiles_[name_]; }
  std::size_t outfile_room() {
    // Looks with find, because outfile() would create an empty entry and so make an outfile appear
    // merely by asking for its size.
    auto found = disk_.outfiles_.find(name_);
    std::size_t size = found == disk_.outfiles_.end() ? 0 : found->second.size();
    return std::max(size, reserved_);
  }

  // Writes over the outfile from where the last write ended, as far as
  // the room goes.
  Result over_outfile(const char* bytes, std::size_t size) {
    std::string& file = outfile();
    std::size_t kept = disk_.new_file_ ? disk_.new_file_->size() : 0;
    // The room is an end position in the outfile, not a number of bytes still free. With a
    // capacity of 140 and a new file of 60 it is 80, so a write of 20 at position 70 stores 10 and
    // answers failed. The inner min keeps the subtraction from wrapping.
    std::size_t room = capacity_ - std::min(capacity_, kept);
    std::size_t fits = std::min(size, room > at_ ? room - at_ : 0);
    if (file.size() < at_ + fits) file.resize(at_ + fits);
    file.replace(at_, fits, bytes, fits);
    at_ += fits;
    return fits == size ? Result::done : Result::failed;
  }

  // Logs the operation; a killed run does nothing more, and a fault is
  // answered in its place.
  std::optional<Result> step(const char* operation) {
    // Operations called after the kill, such as those from destructors while the exception
    // unwinds, are neither logged nor carried out through this answer. The log therefore ends with
    // the operation that was killed.
    if (disk_.killed_) return Result::failed;
    disk_.operations_.push_back(operation);
    // The operation is already in the log, so kill_at_ counts from 1 and zero means no kill: 3
    // stops the run at the third logged operation, before that one takes effect.
    if (disk_.kill_at_ != 0 && static_cast<int>(disk_.operations_.size()) == disk_.kill_at_) {
      disk_.killed_ = true;
      throw Killed{};
    }
    if (disk_.throws_at_ == operation) {
      // Cleared before the throw, so the operation throws once and a second try goes through.
      disk_.throws_at_.clear();
      throw std::bad_alloc();
    }
    auto fault = disk_.operation_faults_.find(operation);
    if (fault == disk_.operation_faults_.end()) return std::nullopt;
    // Counts down in the stored fault. With 3, the first two calls pass and leave 2 and then 1;
    // the third call gets the fault, and so do later ones, since the count stays at 1.
    int& nth = fault->second.second;
    if (nth > 1) {
      --nth;
      return std::nullopt;
    }
    return fault->second.first;
  }

  MemoryDisk& disk_;
  std::string name_;
  std::size_t capacity_;
  std::size_t reserved_ = 0;
  std::size_t at_ = 0;  // where writes over the outfile end
};

MemoryDisk::MemoryDisk() = default;

// Blocks left over are a test failure unless the run was killed, since a killed run has no chance
// to finish them.
MemoryDisk::~MemoryDisk() {
  if (!in_flight_.empty() && !killed_) {
    ADD_FAILURE() << "the run ended with " << in_flight_.size()
                  << " blocks of look-ups started and never finished";
  }
}

void MemoryDisk::board(std::string_view board_name, const std::vector<boardgen::Area>& areas) {
  file(board::kConfigFileName, boardgen::config_file(board_name));
  file(board::kAreaFileName, boardgen::area_file(areas));
}

// Replaces earlier bytes under the same path. A file that is already open keeps reading its own
// copy.
void MemoryDisk::file(std::string_view stored_path, std::string bytes) {
  files_[std::string(stored_path)] = std::move(bytes);
}

void MemoryDisk::list(std::string_view area_path, const std::vector<boardgen::Entry>& entries) {
  file(std::string(area_path) + std::string(kListFileSuffix), boardgen::list_file(entries));
  // Creates the area's directory even if no file is ever added to it.
  directory_of(area_path);
}

void MemoryDisk::area_file(std::string_view area_path, std::string_view name, std::int64_t size,
                           host::LocalDate date) {
  directory_of(area_path)->files[std::string(name)] = {size, date};
}

void MemoryDisk::remove_area_file(std::string_view area_path, std::string_view name) {
  directory_of(area_path)->files.erase(std::string(name));
}

void MemoryDisk::outfile(std::string_view name, std::string bytes) {
  outfiles_[std::string(name)] = std::move(bytes);
}

void MemoryDisk::fail_open(std::string_view stored_path, host::OpenFailure failure) {
  open_failures_[std::string(stored_path)] = failure;
}

void MemoryDisk::open_normally(std::string_view stored_path) {
  open_failures_.erase(std::string(stored_path));
}

// The limit is read when the file is opened, so it must be set before that and does not touch
// files already open.
void MemoryDisk::fail_read_after(std::string_view stored_path, std::size_t good_bytes) {
  read_limits_[std::string(stored_path)] = good_bytes;
}

// A forced answer goes before the area's files in answer_from, so it also hides a file of that
// name.
void MemoryDisk::answer_look_up(std::string_view area_path, std::string_view name,
                                host::LookUp answer) {
  directory_of(area_path)->answers[std::string(name)] = answer;
}

void MemoryDisk::same_file(std::string_view output_name, std::string_view stored_path) {
  same_files_.emplace(std::string(output_name), std::string(stored_path));
}

void MemoryDisk::cannot_tell(std::string_view stored_path) {
  cannot_tell_.emplace(stored_path);
}

// Lets a test answer blocks out of their order, though they must still be finished oldest first.
// Answering a block twice changes nothing.
void MemoryDisk::answer(std::size_t block_number) {
  for (StartedBlock& started : in_flight_) {
    if (started.number == block_number) return answer(started);
  }
  ADD_FAILURE() << "block " << block_number << " is not in flight";
}

std::vector<std::size_t> MemoryDisk::in_flight() const {
  std::vector<std::size_t> numbers;
  for (const StartedBlock& started : in_flight_) numbers.push_back(started.number);
  return numbers;
}

std::size_t MemoryDisk::count(std::string_view call) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](auto& line) {
    // Compares the whole first word of a logged line: "open_list A" counts for "open_list" but not
    // for "open". A line without a space is compared whole.
    return std::string_view(line).substr(0, line.find(' ')) == call;
  }));
}

std::optional<std::string> MemoryDisk::outfile_bytes(std::string_view name) const {
  auto found = outfiles_.find(name);
  if (found == outfiles_.end()) return std::nullopt;
  return found->second;
}

void MemoryDisk::log(std::string call) {
  // Recorded before the hooks run, so a hook that looks at the calls already finds this one.
  calls_.push_back(call);
  for (auto& hook : before_call_) hook(call);
}

// Makes the directory on first use. It is shared rather than copied: a started block keeps it
// after the area is closed, and files changed before the block is answered show in its answers.
std::shared_ptr<MemoryDisk::AreaDirectory>& MemoryDisk::directory_of(std::string_view area_path) {
  auto found = areas_.find(area_path);
  if (found == areas_.end()) {
    found = areas_.emplace(std::string(area_path), std::make_shared<AreaDirectory>()).first;
  }
  return found->second;
}

void MemoryDisk::StandIn::take() {
  // Once given back, the part is not offered to the owner again by later calls.
  if (!given_back_) disk_.owner_.hold(part_, *this);
}

bool MemoryDisk::StandIn::give_back(host::Shortage shortage) {
  // The writer refuses when descriptors are short and stays held, with nothing logged; for another
  // shortage it gives way.
  if (shortage == host::Shortage::descriptors && part_ == host::ResourceOwner::Part::writer) {
    return false;
  }
  given_back_ = true;
  disk_.log(std::string("give_back ") + name_);
  return true;
}

host::OpenedFile MemoryDisk::open(std::string_view stored_path) {
  auto failure = open_failures_.find(stored_path);
  if (failure != open_failures_.end() && failure->second == host::OpenFailure::out_of_descriptors &&
      owner_.give_back(host::Shortage::descriptors)) {
    // Looked up afresh because giving back may run a test's hooks through log, and a hook that
    // calls open_normally erases the entry the old iterator points to. The open then goes on as
    // usual.
    failure = open_failures_.find(stored_path);
  }
  if (failure != open_failures_.end()) return {nullptr, failure->second};
  auto found = files_.find(stored_path);
  if (found == files_.end()) return {nullptr, host::OpenFailure::cannot_open};
  std::optional<std::size_t> good_bytes;
  auto limit = read_limits_.find(stored_path);
  if (limit != read_limits_.end()) good_bytes = limit->second;
  // The config and area files are left out of the count, so the most-open figure covers list files
  // alone.
  bool is_list = stored_path != board::kConfigFileName && stored_path != board::kAreaFileName;
  return {std::make_unique<MemoryBoardFile>(found->second, good_bytes,
                                            is_list ? &list_files_open_ : nullptr),
          host::OpenFailure::none};
}

host::OpenedFile MemoryDisk::open_board_file(std::string_view stored_path) {
  log("open_board " + std::string(stored_path));
  return open(stored_path);
}

host::OpenedFile MemoryDisk::open_list_file(std::string_view stored_path) {
  log("open_list " + std::string(stored_path));
  // Cleared before the open, so that after a failed one look_up answers absent instead of using
  // the area before it.
  open_area_ = nullptr;
  host::OpenedFile opened = open(stored_path);
  if (!opened.file) return opened;
  // Must follow the open, since constructing the file is what raises the count.
  most_list_files_open_ = std::max(most_list_files_open_, list_files_open_);
  open_area_ = directory_of(area_path_of(stored_path));
  return opened;
}

void MemoryDisk::expect_list_file(std::string_view stored_path) {
  log("expect_list " + std::string(stored_path));
}

void MemoryDisk::close_area() {
  log("close_area");
  open_area_ = nullptr;
}

host::LookUp MemoryDisk::answer_from(const AreaDirectory* area, std::string_view name,
                                     host::FileFacts& facts) {
  if (!area) return host::LookUp::absent;
  auto forced = area->answers.find(name);
  // The facts are written only for a file found in the directory. A forced answer, even found,
  // leaves them as the caller had them, which in a block means the impossible ones.
  if (forced != area->answers.end()) return forced->second;
  auto found = area->files.find(name);
  if (found == area->files.end()) return host::LookUp::absent;
  facts = found->second;
  return host::LookUp::found;
}

host::LookUp MemoryDisk::look_up(std::string_view name, host::FileFacts& facts) {
  log("look_up " + std::string(name));
  return answer_from(open_area_.get(), name, facts);
}

// Until it is answered, a block holds answers that a listing reading them
// early would show: every name failed, with impossible facts.
void MemoryDisk::start_look_ups(host::LookUpBlock& block) {
  std::size_t number = blocks_started_++;
  workers_.take();
  log("start " + std::to_string(number));
  if (in_flight_.size() >= host::kLookUpBlocksInFlight) {
    ADD_FAILURE() << "block " << number << " started with " << in_flight_.size()
                  << " blocks in flight";
  }
  StartedBlock started{&block, number, open_area_, {}, false};
  for (std::size_t i = 0; i < block.count; ++i) {
    // The names are copied so that finish_look_ups can tell whether the caller changed them, and
    // the answers are worked out from these copies.
    started.names.emplace_back(block.names[i]);
    block.answers[i] = host::LookUp::failed;
    block.facts[i] = {-1, {0, 0, 0}};
  }
  in_flight_.push_back(std::move(started));
  // Uses the queued element, because started was moved from. The hooks come last, so they find the
  // block in flight and may answer it by its number.
  if (answering_ == Answering::at_start) answer(in_flight_.back());
  for (auto& hook : after_start_) hook(number);
}

void MemoryDisk::answer(StartedBlock& started) {
  if (started.answered) return;
  started.answered = true;
  host::LookUpBlock& block = *started.block;
  for (std::size_t i = 0; i < block.count; ++i) {
    block.answers[i] = answer_from(started.area.get(), started.names[i], block.facts[i]);
  }
}

void MemoryDisk::finish_look_ups(host::LookUpBlock& block) {
  // Blocks are told apart by address, so the caller must keep a block where it is until it is
  // finished. One out of turn is reported and left unanswered.
  if (in_flight_.empty() || in_flight_.front().block != &block) {
    ADD_FAILURE() << "a block was finished that is not the oldest in flight";
    return;
  }
  StartedBlock& started = in_flight_.front();
  log("finish " + std::to_string(started.number));
  // The sizes are compared first, so the loop never reads past the copied names if the count has
  // changed.
  bool names_kept = started.names.size() == block.count;
  for (std::size_t i = 0; names_kept && i < block.count; ++i) {
    names_kept = block.names[i] == started.names[i];
  }
  EXPECT_TRUE(names_kept) << "block " << started.number
                          << ": its names changed while the host held it";
  if (!started.answered && answering_ == Answering::when_told) {
    ADD_FAILURE() << "block " << started.number << " was finished before it was answered";
  }
  // Answers now if nothing did before, even after the failure above, so the caller does not go on
  // with the placeholder answers. The entry is dropped last because started refers to it.
  answer(started);
  in_flight_.pop_front();
}

std::unique_ptr<host::OutputFile> MemoryDisk::create_listing(std::string_view name) {
  log("create " + std::string(name));
  if (fail_create_) return nullptr;
  writer_.take();
  // Taken before an outfile is created or emptied below, as it decides whether a failed run has
  // something old to keep.
  bool replaces = outfiles_.count(std::string(name)) > 0;
  if (hosts_replacement_) {
    host::Replacement way = !replaces           ? host::Replacement::new_outfile
                            : replace_in_place_ ? host::Replacement::in_place
                                                : host::Replacement::beside;
    // Writing in place has no new file, and the room sums then count it as zero.
    if (way != host::Replacement::in_place) new_file_.emplace();
    return std::make_unique<host::ListingReplacement>(
        std::make_unique<MemoryFiles>(*this, std::string(name)), way);
  }
  // In place, the old bytes are gone as soon as the listing is created, even if nothing is ever
  // written.
  if (!write_beside_) outfiles_[std::string(name)].clear();
  return std::make_unique<MemoryListing>(*this, std::string(name), write_beside_, replaces);
}

bool MemoryDisk::reserve_listing_name(std::string_view name) {
  log("reserve " + std::string(name));
  if (fail_reserve_) return false;
  reserved_ = name;
  return true;
}

void MemoryDisk::release_listing_name() {
  log("release");
  reserved_.clear();
}

bool MemoryDisk::output_exists(std::string_view output_name) {
  log("exists " + std::string(output_name));
  // A reserved name counts as existing before its outfile is made. An empty reserved_ means that
  // no name is held, so it must not match.
  return outfiles_.count(output_name) > 0 || (!reserved_.empty() && reserved_ == output_name);
}

// As the real host does, a name that is no file is no board file, and a
// stored path is only looked for once the outfile is there.
host::SameFile MemoryDisk::is_same_file(std::string_view output_name,
                                        std::string_view stored_path) {
  log("same " + std::string(output_name) + " " + std::string(stored_path));
  bool exists = outfiles_.count(output_name) > 0 || reserved_ == output_name;
  if (!exists) return host::SameFile::no;
  // Comes before the pairs, so a path marked this way answers cannot_tell even if it is also
  // listed as the same file.
  if (cannot_tell_.count(stored_path) > 0) return host::SameFile::cannot_tell;
  auto pair = std::make_pair(std::string(output_name), std::string(stored_path));
  return same_files_.count(pair) > 0 ? host::SameFile::yes : host::SameFile::no;
}

// An existing outfile is checked side by side on the workers.
void MemoryDisk::check_same_files(std::string_view output_name, host::SameFileBlock& block) {
  if (outfiles_.count(output_name) > 0) workers_.take();
  host::check_one_by_one(*this, output_name, block);
}

MemoryRun run_on(MemoryDisk& disk, const std::vector<std::string>& args) {
  std::vector<const char*> argv{"dorvanex"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  std::FILE* messages = temporary_file();
  MemoryRun result;
  try {
    result.status =
        run::run_program(static_cast<int>(argv.size() - 1), argv.data(), disk, messages);
  } catch (const Killed&) {
    // Marks a killed run. The messages and the outfile are still collected below, so a test can
    // see what the kill left behind.
    result.status = -1;
  }
  result.message = read_stream(messages);
  std::fclose(messages);
  // The first argument is taken as the outfile's name; the listing stays empty if there is no such
  // outfile.
  if (!args.empty()) result.listing = disk.outfile_bytes(args[0]);
  return result;
}

}  // namespace testing_support
