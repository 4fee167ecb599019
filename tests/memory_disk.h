// A board held in memory behind the Disk seam, described readably by the
// test: board files, list files and the files of each area directory with
// their sizes and dates, a failure of any kind at any call, and the test's
// say over when each started block of look-ups is answered. A run on it is
// deterministic: the listing's order rules, the check before an outfile is
// overwritten and the clean-up after a failure are tested without threads,
// sleeps or a real file system. What only a real host shows (links, case
// on disk, permissions, signals) is tested on the real disk.
//
// Paths are the board's stored paths, matched byte for byte: finding them
// on disk is the host's concern, not the listing's.
//
// Like a host's, the disk's ResourceOwner holds stand-ins for the look-up
// workers and the writer thread, taken where the POSIX host starts them:
// the workers with the overwrite check of an existing outfile, else with
// the first block; the writer with the listing. Giving one back is a call
// ("give_back workers"); a board file that finds no descriptor left has
// the owner give back, and is tried once more, as on that host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board_builder/board_builder.h"
#include "host/disk.h"
#include "host/listing_replacement.h"
#include "host/resource_owner.h"

namespace testing_support {

class MemoryDisk : public host::Disk {
 public:
  // When a started block of look-ups is answered.
  enum class Answering {
    at_start,   // at once, as a host without workers does
    at_finish,  // as late as the contract allows: when the listing finishes it
    when_told,  // only by answer(): finishing a block not yet answered is a fault
  };

  MemoryDisk();
  ~MemoryDisk() override;

  // The board, made with the shared board builder.
  // CONFIG.BBS and FILEAREA.BBS.
  void board(std::string_view board_name, const std::vector<boardgen::Area>& areas);
  // Any board file by its stored path, with its bytes.
  void file(std::string_view stored_path, std::string bytes);
  // The list file of the area stored as `area_path` (`area_path\KESTRANO.BBS`).
  void list(std::string_view area_path, const std::vector<boardgen::Entry>& entries);
  // A regular file `name` in the directory of the area stored as `area_path`.
  void area_file(std::string_view area_path, std::string_view name, std::int64_t size,
                 host::LocalDate date = {1, 2, 2003});
  // An existing outfile with its bytes.
  void outfile(std::string_view name, std::string bytes);
  // Takes a board file or a file of an area directory away again, as
  // another program might during a run.
  void remove_file(std::string_view stored_path) { files_.erase(std::string(stored_path)); }
  void remove_area_file(std::string_view area_path, std::string_view name);

  // Failures.
  // Opening the board file or list file stored as `stored_path` fails so.
  void fail_open(std::string_view stored_path, host::OpenFailure failure);
  // Opening it succeeds again.
  void open_normally(std::string_view stored_path);
  // Reading the board file stored as `stored_path` fails after `good_bytes`.
  void fail_read_after(std::string_view stored_path, std::size_t good_bytes);
  // Looking `name` up in the area directory of `area_path` answers so
  // (absent, failed, out_of_memory), whatever the directory holds.
  void answer_look_up(std::string_view area_path, std::string_view name, host::LookUp answer);
  // The outfile `output_name`, once it exists, is the board file stored as
  // `stored_path` (through a link, say).
  void same_file(std::string_view output_name, std::string_view stored_path);
  // Whether the outfile is the board file stored as `stored_path` cannot
  // be told (a directory on its path could not be read).
  void cannot_tell(std::string_view stored_path);
  void fail_reserve() { fail_reserve_ = true; }
  void fail_create() { fail_create_ = true; }
  // The listing takes `bytes` bytes, then every write fails.
  void fail_write_after(std::size_t bytes) { write_limit_ = bytes; }
  void fail_close() { fail_close_ = true; }
  // An existing outfile is written beside and renamed over when closed
  // (the default), or truncated and written in place.
  void write_beside(bool beside) { write_beside_ = beside; }
  // The listing made as the hosts make theirs (host/listing_replacement.h),
  // over files held here: an outfile is replaced by a new file beside it
  // or, with `in_place`, counted and then written over; a missing one is
  // made new. Then the settings below hold for its file operations, which
  // are logged in operations().
  void replace_as_hosts_do(bool in_place = false) {
    hosts_replacement_ = true;
    replace_in_place_ = in_place;
  }
  // The room the disk has free beside the outfile, which the new file and
  // any growth of the outfile take.
  void room(std::size_t bytes) { room_ = bytes; }
  // The file operation `operation` (named as in host::ReplacementFiles)
  // answers `result` from its `nth` call on, changing nothing.
  void fail_operation(std::string operation, host::FileResult result, int nth = 1) {
    operation_faults_[std::move(operation)] = {result, nth};
  }
  // The run is killed at its `nth` file operation, before that operation
  // does anything: nothing changes from then on, and run_on returns with
  // status -1.
  void kill_at_operation(int nth) { kill_at_ = nth; }
  // The file operation `operation` throws std::bad_alloc at its first
  // call, as an allocation in it that fails; the run goes on from there.
  void throw_at_operation(std::string operation) { throws_at_ = std::move(operation); }
  // Whether ending signals are held still (hold_ending_signals called
  // and not ended since).
  bool signals_held() const { return signals_held_; }
  const std::vector<std::string>& operations() const { return operations_; }
  // The new file beside the outfile, where one is left.
  std::optional<std::string> new_file_bytes() const { return new_file_; }

  // Has `hook` called with each call's line in calls() before the call
  // does its work: a test may change the board, answer blocks or throw
  // (std::bad_alloc) at any call. Hooks are called in the order given.
  void before_each_call(std::function<void(const std::string& call)> hook) {
    before_call_.push_back(std::move(hook));
  }

  // Answering the blocks.
  void answer_blocks(Answering answering) { answering_ = answering; }
  // Has `hook` called once each block is started, with the block's
  // number, counting from 0 in the order of starting.
  void after_each_start(std::function<void(std::size_t block_number)> hook) {
    after_start_.push_back(std::move(hook));
  }
  // Answers a started block now, from the area directory it was started in
  // as that directory is now; a block answered already is left alone.
  void answer(std::size_t block_number);
  // The numbers of the blocks started and not yet finished, oldest first.
  std::vector<std::size_t> in_flight() const;
  std::size_t blocks_started() const { return blocks_started_; }

  // What the run did.
  // One line for every call, in order: "open_board CONFIG.BBS",
  // "open_list A\KESTRANO.BBS", "expect_list ...", "close_area",
  // "start 0", "finish 0", "exists OUT.TXT", "same OUT.TXT CONFIG.BBS",
  // "reserve OUT.TXT", "release", "create OUT.TXT", "close", "remove",
  // "give_back workers".
  const std::vector<std::string>& calls() const { return calls_; }
  // Whether each call of `call` (a line of calls() without its arguments)
  // came.
  std::size_t count(std::string_view call) const;
  // The outfile's bytes as the run left them; nullopt where there is none.
  std::optional<std::string> outfile_bytes(std::string_view name) const;
  // The most list files that were open at one time.
  std::size_t most_list_files_open() const { return most_list_files_open_; }

  // The Disk.
  host::OpenedFile open_board_file(std::string_view stored_path) override;
  host::OpenedFile open_list_file(std::string_view stored_path) override;
  void expect_list_file(std::string_view stored_path) override;
  void close_area() override;
  host::LookUp look_up(std::string_view name, host::FileFacts& facts) override;
  void start_look_ups(host::LookUpBlock& block) override;
  void finish_look_ups(host::LookUpBlock& block) override;
  std::unique_ptr<host::OutputFile> create_listing(std::string_view name) override;
  bool reserve_listing_name(std::string_view name) override;
  void release_listing_name() override;
  bool output_exists(std::string_view output_name) override;
  host::SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override;
  void check_same_files(std::string_view output_name, host::SameFileBlock& block) override;

 private:
  struct AreaDirectory {
    std::map<std::string, host::FileFacts, std::less<>> files;
    std::map<std::string, host::LookUp, std::less<>> answers;  // forced answers
  };
  struct StartedBlock {
    host::LookUpBlock* block;
    std::size_t number;
    std::shared_ptr<AreaDirectory> area;  // the one open when it was started
    std::vector<std::string> names;       // as they were when it was started
    bool answered = false;
  };
  class MemoryBoardFile;
  class MemoryListing;
  // A stand-in for what a host holds beyond a plain run; the writer holds
  // no descriptor of its own.
  class StandIn : public host::Spare {
   public:
    StandIn(MemoryDisk& disk, host::ResourceOwner::Part part, const char* name)
        : disk_(disk), part_(part), name_(name) {}
    void take();  // held from now on, unless given back already
    bool give_back(host::Shortage shortage) override;

   private:
    MemoryDisk& disk_;
    host::ResourceOwner::Part part_;
    const char* name_;
    bool given_back_ = false;
  };
  class MemoryFiles;

  void log(std::string call);
  host::OpenedFile open(std::string_view stored_path);
  std::shared_ptr<AreaDirectory>& directory_of(std::string_view area_path);
  static host::LookUp answer_from(const AreaDirectory* area, std::string_view name,
                                  host::FileFacts& facts);
  void answer(StartedBlock& started);

  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, host::OpenFailure, std::less<>> open_failures_;
  std::map<std::string, std::size_t, std::less<>> read_limits_;
  std::map<std::string, std::shared_ptr<AreaDirectory>, std::less<>> areas_;
  std::map<std::string, std::string, std::less<>> outfiles_;
  std::set<std::pair<std::string, std::string>, std::less<>> same_files_;
  std::set<std::string, std::less<>> cannot_tell_;
  bool fail_reserve_ = false;
  bool fail_create_ = false;
  std::optional<std::size_t> write_limit_;
  bool fail_close_ = false;
  bool write_beside_ = true;

  // The hosts' replacement.
  bool hosts_replacement_ = false;
  bool replace_in_place_ = false;
  std::optional<std::size_t> room_;
  std::map<std::string, std::pair<host::FileResult, int>, std::less<>> operation_faults_;
  int kill_at_ = 0;
  bool killed_ = false;
  std::string throws_at_;
  bool signals_held_ = false;
  std::vector<std::string> operations_;
  std::optional<std::string> new_file_;

  std::shared_ptr<AreaDirectory> open_area_;
  std::string reserved_;  // the name held by reserve_listing_name, if any
  Answering answering_ = Answering::at_finish;
  std::deque<StartedBlock> in_flight_;
  std::size_t blocks_started_ = 0;
  std::size_t list_files_open_ = 0;
  std::size_t most_list_files_open_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::function<void(const std::string& call)>> before_call_;
  std::vector<std::function<void(std::size_t block_number)>> after_start_;

  host::ResourceOwner owner_;  // before the stand-ins, which it holds
  StandIn workers_{*this, host::ResourceOwner::Part::workers, "workers"};
  StandIn writer_{*this, host::ResourceOwner::Part::writer, "writer"};
};

// Runs the program's run sequence on `disk` with `args` (after the
// program's name). The listing is the outfile args[0] as the run left it;
// a run killed at a file operation has status -1.
struct MemoryRun {
  int status = -1;
  std::string message;
  std::optional<std::string> listing;
};
MemoryRun run_on(MemoryDisk& disk, const std::vector<std::string>& args);

}  // namespace testing_support
