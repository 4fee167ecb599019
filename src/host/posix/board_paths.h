// Mapping the board's DOS-style paths onto a POSIX file system.
//
// "\" and "/" both separate components and empty components are skipped.
// A leading drive letter "X:" is dropped; what follows it, like a path that
// begins with a separator, is rooted, and is looked up under the current
// directory, then its parent, and so on up to "/": the first base under
// which the whole path resolves is used. Other paths are relative to the
// current directory. Each component is matched ignoring ASCII case; a name
// spelled exactly as stored wins, else the first match in byte order.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/posix/check_findings.h"
#include "host/posix/directory_handle.h"
#include "host/posix/names_ignoring_case.h"

namespace host::posix {

class ScannedDirectories;

struct BoardPath {
  bool rooted = false;
  std::vector<std::string> components;
};

BoardPath split_board_path(std::string_view stored_path);

// A stored path as found on disk: the directory that holds its last
// component, and that component's name as spelled on disk.
struct FoundPath {
  DirectoryHandle directory;
  std::string name;
  // Found by the check's finding in a directory that held no ASCII capital
  // letter (see CheckFinding).
  bool names_folded = false;
};

// What looking for a path or a name on disk came to: `failed` when a
// directory could not be read, so that the answer is not known;
// `out_of_descriptors` when no descriptor was left to open one (for this
// process, EMFILE, or the host, ENFILE), which is not known either, but
// may be once other threads give theirs back.
enum class Search { found, missing, failed, out_of_descriptors };

// Whether the search came to no answer, for whatever reason.
inline bool unknown(Search search) {
  return search == Search::failed || search == Search::out_of_descriptors;
}

// Errors that say a name is not there for us (no such name, not a
// directory, a link loop, a name too long, no permission), as against the
// disk failing to answer.
bool is_absent_error(int error);

// Whether an error of opening says that no descriptor was left, for this
// process (EMFILE) or for the whole host (ENFILE).
bool is_out_of_descriptors(int error);

// A file not made yet: the directory it would be made in, and its name.
struct NewFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
};

// Finds the stored path's last component on disk; `missing` when any
// component is missing. The names of the directories scanned on the way
// are kept in `scans` for the next search. Given a `file` not made yet,
// the search goes as it would were the file there: where it would find
// the file, `found` holds the file's directory and name.
Search find_board_path(std::string_view stored_path, FoundPath& found, ScannedDirectories& scans,
                       const NewFile* file = nullptr);

// find_board_path for a list file, going by what the check found of the
// last component (`findings`) before reading its directory.
Search find_list_file(std::string_view stored_path, FoundPath& found, ScannedDirectories& scans,
                      const CheckFindings& findings);

// The first part of find_board_path, for a search that finds the last
// component apart: the directory that should hold it under the first base
// under which the directories are all there, and the last component as
// stored. `rooted`: a path whose last component is missing there is
// searched for under further bases.
Search find_board_path_directory(std::string_view stored_path, FoundPath& found, bool& rooted,
                                 ScannedDirectories& scans);

// What find_in_directory learns of a name spelled otherwise, for a caller
// that asks: it goes by `from_check` first, where given, before reading the
// directory; `read` tells that it read the directory as `directory` tells.
// `names_folded`: the directory held no ASCII capital letter, as read or
// as a finding told.
struct OtherSpelling {
  const CheckFindings* from_check = nullptr;
  bool read = false;
  ReadDirectory directory;
  bool names_folded = false;
};

// Finds `name` in the directory ignoring ASCII case: the exact spelling if
// it exists, else the first match in byte order. The names that a search
// for another spelling scans are kept in `scans` for the next search (on
// the one thread that resolves paths), or, with no `scans`, read as they
// come and kept nowhere (on any thread).
Search find_in_directory(int directory_fd, const std::string& name, std::string& match,
                         ScannedDirectories* scans, OtherSpelling* spelling = nullptr);

}  // namespace host::posix
