// The Disk of a Windows host. The board's paths are native here: drive
// letters, backslashes and case-insensitive names are the file system's
// own. Every call takes UTF-16: a stored path or name is tried by the OEM
// code page, then by the ANSI code page where that spelling differs (see
// wide_paths.h).
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/disk.h"
#include "host/look_up_pool.h"
#include "host/windows/area_names.h"
#include "host/windows/file_facts.h"
#include "host/windows/listing_file.h"
#include "host/windows/wide_paths.h"

namespace host {

namespace windows {
namespace {

class WindowsBoardFile : public BoardFile {
 public:
  explicit WindowsBoardFile(HANDLE handle) : handle_(handle) {}
  ~WindowsBoardFile() override { CloseHandle(handle_); }
  bool read(unsigned char* buffer, std::size_t size, std::size_t& got) override {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD read = 0;
    bool read_ok = ReadFile(handle_, buffer, chunk, &read, nullptr) != 0;
    got = read_ok ? read : 0;
    return read_ok;
  }

 private:
  HANDLE handle_;
};

// What asking for a file's identity found.
enum class Identity { known, absent, failed };

// The identity of the file at one spelling of a path, through any link.
// Opened only to ask about it: that needs no access right, so other
// programs' sharing modes cannot stand in the way.
Identity identity_at(const std::wstring& path, FileIdentity& identity) {
  DWORD error = 0;
  HANDLE handle = open_existing(api_path(path), 0, FILE_FLAG_BACKUP_SEMANTICS, true, error);
  if (handle == INVALID_HANDLE_VALUE) {
    return class_of(error) == ErrorClass::absent ? Identity::absent : Identity::failed;
  }
  identity = identity_of_handle(handle);
  CloseHandle(handle);
  return identity.known ? Identity::known : Identity::failed;
}

// The identity of the file the board stores as `stored_path`.
Identity identity_of_stored(std::string_view stored_path, FileIdentity& identity) {
  Spellings spellings = spellings_of(stored_path);
  for (int i = 0; i < spellings.count; ++i) {
    Identity found = identity_at(spellings.spelling[i], identity);
    if (found != Identity::absent) return found;
  }
  return Identity::absent;
}

// A board file opened, with the spelling of its path that found it and
// its size.
struct OpenedBoardPath {
  OpenedFile opened;
  std::wstring spelling;
  std::uint64_t size = 0;
};

// Opens a board file for reading: a regular file on a disk, and never the
// listing. Without backup semantics a directory cannot be opened; a device
// or pipe opens, and is refused by its type before anything is read. A
// file held without sharing is waited for a while, then it cannot be read.
OpenedBoardPath open_board_path(std::string_view stored_path, const FileIdentity& listing) {
  OpenedBoardPath result;
  result.opened.failure = OpenFailure::cannot_open;
  Spellings spellings = spellings_of(stored_path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int i = 0; i < spellings.count && handle == INVALID_HANDLE_VALUE; ++i) {
    DWORD error = 0;
    handle = open_existing(api_path(spellings.spelling[i]), GENERIC_READ,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, true, error);
    if (handle == INVALID_HANDLE_VALUE && class_of(error) != ErrorClass::absent) {
      result.opened.failure = OpenFailure::read_failed;
      return result;
    }
    if (handle != INVALID_HANDLE_VALUE) result.spelling = spellings.spelling[i];
  }
  if (handle == INVALID_HANDLE_VALUE) return result;

  OpenFailure failure = OpenFailure::none;
  LARGE_INTEGER size{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    failure = OpenFailure::cannot_open;
  } else {
    FileIdentity identity = identity_of_handle(handle);
    if (!identity.known || !GetFileSizeEx(handle, &size)) {
      failure = OpenFailure::read_failed;
    } else if (same_identity(identity, listing)) {
      failure = OpenFailure::is_listing;
    }
  }
  if (failure != OpenFailure::none) {
    CloseHandle(handle);
    result.opened.failure = failure;
    return result;
  }
  result.opened = {std::make_unique<WindowsBoardFile>(handle), OpenFailure::none};
  result.size = static_cast<std::uint64_t>(size.QuadPart);
  return result;
}

// The part of a path that names its directory, kept with its trailing
// separator (or drive) so that an entry's name can be appended as it is:
// "C:\BBS\FILES\" or "D:" or "" (the current directory).
std::wstring directory_prefix_of(const std::wstring& path) {
  std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return path.substr(0, separator + 1);
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
  return {};
}

unsigned char upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// The device names Windows finds in every directory, with any extension
// ("NUL.TXT" is the null device too). Superscript digits as in the
// Western ANSI code page.
bool is_device_name(std::string_view name) {
  std::size_t dot = name.find('.');
  std::string base(name.substr(0, dot));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(upper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0)) {
    unsigned char digit = static_cast<unsigned char>(base[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

// The listing refuses names with a directory part. Here a name must also
// not reach elsewhere in other ways: "D:X" is relative to drive D's
// current directory, "X:S" is a stream of X, wildcards would match other
// names and device names open no file of the area.
bool stays_in_area(std::string_view name) {
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr(":*?\"<>|", c)) return false;
  }
  return !is_device_name(name);
}

// Names that opening finds although no directory entry is spelled so: an
// 8.3 short name (the system makes them with a tilde), and a name with
// trailing dots or spaces, which the API strips before it looks.
bool may_name_what_no_entry_spells(std::wstring_view name) {
  return name.find(L'~') != std::wstring_view::npos || name.back() == L'.' || name.back() == L' ';
}

// The area directory in which entries are looked up. Its names are read,
// if at all, before its first block is started; from then on every
// thread only reads them.
struct AreaDirectory : LookUpArea {
  std::wstring prefix;  // the directory of the list file, as it was found
  bool names_read = false;
  AreaNames names;
};

// A list of this many entries or fewer is looked up name by name: a few
// look-ups cost less than reading a directory. A directory is read only
// while it holds at most kFilesPerListEntry names for each entry of the
// list, so that a list naming a few files of a huge directory is not held
// up by reading all of its names (doc/board-paths.md has the measurement).
constexpr std::uint64_t kMostEntriesLookedUpByName = 16;
constexpr std::uint64_t kFilesPerListEntry = 8;

// The size of a list file's record, as the board lays it out: the list's
// entries are counted from its size before it is read.
constexpr std::uint64_t kListRecordBytes = 384;

// Reads the names of the area directory when the list is long enough for
// one enumeration to cost less than its look-ups.
void read_names_if_worth_it(AreaDirectory& area, std::uint64_t list_entries) {
  if (list_entries <= kMostEntriesLookedUpByName) return;
  area.names_read = area.names.read(area.prefix, list_entries * kFilesPerListEntry);
}

// Room for a name's spellings and paths, kept from one name to the next so
// that answering a name allocates nothing once the room has grown; each
// thread has its own.
struct Scratch {
  Spellings spellings;
  std::wstring path;
};
thread_local Scratch scratch;

// The facts of one spelling of a name in the area directory: from its
// names when they were read, as opening the name would give them (a link
// followed to its target), else by asking for the path.
LookUp look_up_spelling(const AreaDirectory& area, const std::wstring& spelling, Facts& facts,
                        std::wstring& path) {
  path.assign(area.prefix);
  if (area.names_read && !may_name_what_no_entry_spells(spelling)) {
    const AreaNames::File* file = area.names.find(spelling);
    if (!file) return LookUp::absent;
    if (!(file->facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      facts = file->facts;
      return LookUp::found;
    }
    path.append(area.names.name_of(*file));
  } else {
    path.append(spelling);
  }
  make_api_path(path);
  return facts_at(path, facts);
}

// Size and date of the regular file `name` in the area directory, by each
// of its spellings in turn; on any thread.
LookUp answer(const AreaDirectory& area, std::string_view name, FileFacts& facts) {
  if (!stays_in_area(name)) return LookUp::absent;
  spell(name, scratch.spellings);
  for (int i = 0; i < scratch.spellings.count; ++i) {
    Facts found;
    LookUp look_up = look_up_spelling(area, scratch.spellings.spelling[i], found, scratch.path);
    if (look_up == LookUp::absent) continue;
    if (look_up != LookUp::found) return look_up;
    if (!is_regular_file(found.attributes)) return LookUp::absent;
    facts = listed_facts(found);
    return LookUp::found;
  }
  return LookUp::absent;
}

// answer() on the pool's threads, which hand back the area as theirs. The
// date is worked out with the facts, on the thread that found them (each
// thread keeps its own zone rules of the last year asked).
Answer answer_on_pool(LookUpArea& area, std::string_view name, FileFacts& facts, FileStamps&) {
  return answer_of(answer(static_cast<const AreaDirectory&>(area), name, facts));
}

// The list file the listing will open next, opened on a worker of the
// pool while the listing writes the area before: under wine opening one
// takes some requests to the server for each spelling of its path, which
// the listing would otherwise wait for at every area.
struct ListFileAhead {
  std::string path;
  const FileIdentity* listing = nullptr;
  OpenedBoardPath found;
  bool out_of_memory = false;
};

void open_list_file_ahead(void* ahead, std::size_t) {
  ListFileAhead& list = *static_cast<ListFileAhead*>(ahead);
  try {
    list.found = open_board_path(list.path, *list.listing);
  } catch (const std::bad_alloc&) {
    list.out_of_memory = true;
  }
}

// The list paths of a block checked against the outfile side by side, as
// is_same_file checks one: each path's identity is asked for on a worker.
// A path whose check ran out of memory is checked again on the caller's
// thread, as a run without workers would check it.
struct SameFiles {
  FileIdentity output;
  SameFileBlock* block = nullptr;
  bool out_of_memory[SameFileBlock::kCapacity] = {};
};

SameFile same_as_output(const FileIdentity& output, std::string_view stored_path) {
  FileIdentity board_file;
  switch (identity_of_stored(stored_path, board_file)) {
    case Identity::known:
      return same_identity(output, board_file) ? SameFile::yes : SameFile::no;
    case Identity::absent:
      return SameFile::no;
    default:
      return SameFile::cannot_tell;
  }
}

void check_one_path(void* checks, std::size_t piece) {
  SameFiles& all = *static_cast<SameFiles*>(checks);
  try {
    all.block->answers[piece] = same_as_output(all.output, all.block->paths[piece]);
  } catch (const std::bad_alloc&) {
    all.out_of_memory[piece] = true;
  }
}

class WindowsDisk : public Disk {
 public:
  explicit WindowsDisk(PoolSize pool_size) : pool_(pool_size, {answer_on_pool}, owner_) {}

  OpenedFile open_board_file(std::string_view stored_path) override {
    return open_board_path(stored_path, listing_).opened;
  }

  // The list file opened ahead is taken where it is the one asked for;
  // one that could not be opened ahead is opened again now, as a run that
  // opens it only now would.
  OpenedFile open_list_file(std::string_view stored_path) override {
    close_area();
    OpenedBoardPath found;
    take_list_file_ahead(stored_path, found);
    if (!found.opened.file) found = open_board_path(stored_path, listing_);
    if (found.opened.file) {
      area_ = std::make_shared<AreaDirectory>();
      area_->prefix = directory_prefix_of(found.spelling);
      list_entries_ = found.size / kListRecordBytes;
      names_decided_ = false;
    }
    return std::move(found.opened);
  }

  // Without workers the task runs on the listing's thread as it asks for
  // the file, which is then opened as it would be without the task.
  void expect_list_file(std::string_view stored_path) override {
    finish_list_file_ahead();
    ahead_.found = OpenedBoardPath();
    ahead_.path.assign(stored_path);
    ahead_.listing = &listing_;
    ahead_.out_of_memory = false;
    expecting_ = true;
    pool_.start_task(opening_);
  }

  // The blocks still under way keep the area they were started in.
  void close_area() override { area_ = nullptr; }

  LookUp look_up(std::string_view name, FileFacts& facts) override {
    if (!area_) return LookUp::absent;
    return answer(*area_, name, facts);
  }

  // The names of an area are read, when worth it, as its first block is
  // started, on this thread: they are then held, and only read, while the
  // area's blocks are answered. Answered from them, a block starts no
  // worker: under wine, starting 8 threads cost more (5 to 20 ms a run)
  // than they saved on names answered in microseconds.
  void start_look_ups(LookUpBlock& block) override {
    if (area_ && !names_decided_) {
      names_decided_ = true;
      read_names_if_worth_it(*area_, list_entries_);
    }
    bool from_memory = !area_ || area_->names_read;
    pool_.start(block, area_, from_memory);
  }
  void finish_look_ups(LookUpBlock& block) override { pool_.finish(block); }

  std::unique_ptr<OutputFile> create_listing(std::string_view name) override {
    std::wstring path = outfile_api_path(name);
    if (path.empty()) return nullptr;
    CreatedListing created = create_listing_file(path, checked_);
    if (created.file) listing_ = identity_of_handle(created.handle);
    return std::move(created.file);
  }

  bool reserve_listing_name(std::string_view name) override {
    std::wstring path = outfile_api_path(name);
    return !path.empty() && reserved_.reserve(path);
  }

  void release_listing_name() override { reserved_.release(); }

  // The run asks this first, before the board's files are checked against
  // the outfile: what it finds is kept as the outfile checked, and the
  // listing is made only where the outfile is still that file (or still
  // none).
  bool output_exists(std::string_view output_name) override {
    FileIdentity identity;
    std::wstring path = outfile_api_path(output_name);
    bool exists = !path.empty() && identity_at(path, identity) == Identity::known;
    checked_ = {true, exists, exists ? identity : FileIdentity()};
    return exists;
  }

  SameFile is_same_file(std::string_view output_name, std::string_view stored_path) override {
    FileIdentity output;
    if (!output_identity(output_name, output)) return SameFile::no;
    return same_as_output(output, stored_path);
  }

  // Side by side on the pool: the outfile's identity is asked for once
  // for the block. A single path is checked here, where starting workers
  // for it would cost more than it saves.
  void check_same_files(std::string_view output_name, SameFileBlock& block) override {
    if (block.count < 2) return check_one_by_one(*this, output_name, block);
    auto checks = std::make_unique<SameFiles>();
    if (!output_identity(output_name, checks->output)) {
      for (std::size_t i = 0; i < block.count; ++i) block.answers[i] = SameFile::no;
      return;
    }
    checks->block = &block;
    LookUpPool::Task task{check_one_path, checks.get(), block.count};
    pool_.start_task(task);
    pool_.finish_task(task);
    for (std::size_t i = 0; i < block.count; ++i) {
      if (!checks->out_of_memory[i]) continue;
      block.answers[i] = same_as_output(checks->output, block.paths[i]);
    }
  }

 private:
  static bool output_identity(std::string_view output_name, FileIdentity& output) {
    std::wstring path = outfile_api_path(output_name);
    return !path.empty() && identity_at(path, output) == Identity::known;
  }

  void finish_list_file_ahead() {
    if (!expecting_) return;
    pool_.finish_task(opening_);
    expecting_ = false;
  }

  // What was opened ahead for `stored_path`, moved into `found`; nothing
  // where that path was not the one expected, or opening it ran out of
  // memory. Whatever else was opened ahead is closed.
  void take_list_file_ahead(std::string_view stored_path, OpenedBoardPath& found) {
    bool expected = expecting_ && stored_path == ahead_.path;
    finish_list_file_ahead();
    if (expected && !ahead_.out_of_memory) found = std::move(ahead_.found);
    ahead_.found = OpenedBoardPath();
  }

  ResourceOwner owner_;     // first: the pool's workers are handed to it
  FileIdentity listing_;    // the file create_listing made
  CheckedOutfile checked_;  // the outfile as output_exists found it
  ReservedListingName reserved_;
  std::shared_ptr<AreaDirectory> area_;  // the area of the last list file opened
  std::uint64_t list_entries_ = 0;       // records in the area's list file
  bool names_decided_ = false;
  ListFileAhead ahead_;  // the list file expected next, opened on the pool
  LookUpPool::Task opening_{open_list_file_ahead, &ahead_};
  bool expecting_ = false;  // opening_ was started and not yet finished
  LookUpPool pool_;         // last: its threads go first
};

}  // namespace
}  // namespace windows

std::unique_ptr<Disk> make_real_disk() {
  return std::make_unique<windows::WindowsDisk>(default_pool_size());
}

std::unique_ptr<Disk> make_real_disk(unsigned look_up_threads) {
  return std::make_unique<windows::WindowsDisk>(PoolSize{look_up_threads, look_up_threads});
}

}  // namespace host
