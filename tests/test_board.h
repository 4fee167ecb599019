// Shared test support on the real disk: temporary boards, in-process and
// real-binary runs, and Disks that forward to the real one, changing a few
// calls (look-ups that return whatever facts a test gives them). A board
// held in memory, with no real disk at all, is memory_disk.h.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board_builder/board_builder.h"
#include "host/disk.h"

namespace testing_support {

namespace fs = std::filesystem;

// A board directory that lives as long as the object.
class TempBoard {
 public:
  TempBoard();
  ~TempBoard();
  TempBoard(const TempBoard&) = delete;
  TempBoard& operator=(const TempBoard&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(const fs::path& relative) const { return root_ / relative; }

  void write(const fs::path& relative, std::string_view bytes) const;
  void sized_file(const fs::path& relative, std::int64_t size) const;
  // CONFIG.BBS and FILEAREA.BBS in the home directory `home`.
  void board(std::string_view name, const std::vector<boardgen::Area>& areas,
             const fs::path& home = ".") const;
  void list(const fs::path& area_dir, const std::vector<boardgen::Entry>& entries) const;

 private:
  fs::path root_;
};

struct RunResult {
  int status = -1;
  std::string message;  // everything printed on standard output
  bool listing_exists = false;
  std::string listing;
};

// Runs the program's run sequence in this process, from `home`. The
// listing is read back from `home / output` when `output` is relative.
RunResult run_in(const fs::path& home, const std::vector<std::string>& args,
                 host::Disk* disk = nullptr);

// Runs the real binary from `home`, with `extra_env` ("NAME=value") added.
RunResult run_binary(const fs::path& home, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {});

// The address and thread sanitizers reserve more address space at start
// than any limit of memory leaves, and need descriptors and stack of their
// own beside those limits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORVANEX_SANITIZER_RESERVES_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DORVANEX_SANITIZER_RESERVES_MEMORY 1
#endif
#endif

#ifndef _WIN32
// Runs the real binary from `home` with the resource limit `resource`
// (RLIMIT_...) lowered to `limit` and SIGXFSZ at its default action.
RunResult run_binary_with_limit(const fs::path& home, const std::vector<std::string>& args,
                                int resource, rlim_t limit);

// Starts the real binary from `home` with its standard output on
// `output_fd`, without waiting for it; wait_binary gives its exit status,
// or 128 plus the signal that ended it.
pid_t start_binary(const fs::path& home, const std::vector<std::string>& args, int output_fd);
int wait_binary(pid_t pid);

// The same run with no look-ups ahead (bench/with_threads with no worker
// threads), under the same limit.
RunResult run_plain_walk_with_limit(const fs::path& home, const std::vector<std::string>& args,
                                    int resource, rlim_t limit);
#endif

// The real disk, every call passed on to it: a base for test disks that
// watch or change a few of the calls. The roles' operations have no
// default bodies, so one that is not forwarded here does not compile. It
// has `threads` look-up threads, or as many as the host finds worth it.
class ForwardingDisk : public host::Disk {
 public:
  ForwardingDisk() : real_(host::make_real_disk()) {}
  explicit ForwardingDisk(unsigned threads) : real_(host::make_real_disk(threads)) {}

  host::OpenedFile open_board_file(std::string_view path) override {
    return real_->open_board_file(path);
  }
  host::OpenedFile open_list_file(std::string_view path) override {
    return real_->open_list_file(path);
  }
  void expect_list_file(std::string_view path) override { real_->expect_list_file(path); }
  void close_area() override { real_->close_area(); }
  host::LookUp look_up(std::string_view name, host::FileFacts& facts) override {
    return real_->look_up(name, facts);
  }
  void start_look_ups(host::LookUpBlock& block) override { real_->start_look_ups(block); }
  void finish_look_ups(host::LookUpBlock& block) override { real_->finish_look_ups(block); }
  std::unique_ptr<host::OutputFile> create_listing(std::string_view name) override {
    return real_->create_listing(name);
  }
  bool output_exists(std::string_view name) override { return real_->output_exists(name); }
  bool reserve_listing_name(std::string_view name) override {
    return real_->reserve_listing_name(name);
  }
  void release_listing_name() override { real_->release_listing_name(); }
  host::SameFile is_same_file(std::string_view output, std::string_view stored) override {
    return real_->is_same_file(output, stored);
  }
  void check_same_files(std::string_view output, host::SameFileBlock& block) override {
    real_->check_same_files(output, block);
  }

 protected:
  host::Disk& real() { return *real_; }

 private:
  std::unique_ptr<host::Disk> real_;
};

// The real disk, but look_up answers from a table by name: names not in
// the table are not found, and names given to fail_look_up fail as a disk
// that cannot be read. The real disk's blocks and list files found ahead
// are left out on purpose, so that every name goes through look_up: blocks
// are answered one name after another as they are started, and no list
// file is found ahead.
class FakeFactsDisk : public ForwardingDisk {
 public:
  explicit FakeFactsDisk(std::map<std::string, host::FileFacts> facts);
  host::LookUp look_up(std::string_view name, host::FileFacts& facts) override;
  void start_look_ups(host::LookUpBlock& block) override { host::look_up_one_by_one(*this, block); }
  void finish_look_ups(host::LookUpBlock&) override {}
  void expect_list_file(std::string_view) override {}

  void fail_look_up(std::string name) { failing_.insert(std::move(name)); }

 private:
  std::map<std::string, host::FileFacts, std::less<>> facts_;
  std::set<std::string, std::less<>> failing_;
};

host::FileFacts facts(std::int64_t size, int month, int day, int year);

std::string read_file(const fs::path& path);
// A file for a run's messages, gone when closed, and what was written to it.
std::FILE* temporary_file();
std::string read_stream(std::FILE* file);
// The text with every "\n" as CR LF, as the listing stores it.
std::string crlf(std::string_view text);

// Pieces of a listing as written with "\n" (pass the whole through crlf()):
// the centred header, an area's banner and summary, and the closing block
// with the totals and the closing line.
std::string header(std::string_view board_name);
std::string banner(std::string_view area_name);
std::string summary(long long files, long long bytes);
std::string closing_text(long long total_files, long long total_bytes);

// The real disk, with every found file dated 01-02-03 so that listings of
// real files can be compared byte for byte.
class FixedDateDisk : public FakeFactsDisk {
 public:
  FixedDateDisk();
  host::LookUp look_up(std::string_view name, host::FileFacts& facts) override;
};

// A board file that reads as the real one for `good_bytes`, then fails.
class FailingBoardFile : public host::BoardFile {
 public:
  FailingBoardFile(std::unique_ptr<host::BoardFile> real, std::size_t good_bytes)
      : real_(std::move(real)), left_(good_bytes) {}
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override;

 private:
  std::unique_ptr<host::BoardFile> real_;
  std::size_t left_;
};

}  // namespace testing_support
