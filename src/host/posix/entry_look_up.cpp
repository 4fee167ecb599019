#include "host/posix/entry_look_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "host/posix/entry_index.h"

namespace host::posix {

namespace {

bool to_local_date(time_t seconds, LocalDate& date) {
  struct tm local;
  if (!localtime_r(&seconds, &local)) return false;
  date = {local.tm_mon + 1, local.tm_mday, local.tm_year + 1900};
  return true;
}

}  // namespace

LocalDate date_of(const FileStamps& stamps) {
  LocalDate date;
  if (stamps.has_birth && to_local_date(stamps.birth, date)) return date;
  if (to_local_date(stamps.modified, date)) return date;
  return {1, 1, 1980};
}

namespace {

// `nothing`: no such name, so another spelling may still be there;
// `something_else`: the name is there but no regular file for us.
enum class Found { regular_file, something_else, nothing, failed };

// Errors that say the name is not there for us, as against the disk
// failing to answer.
Found missing(int error) {
  switch (error) {
    case ENOENT:
      return Found::nothing;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
      return Found::something_else;
    default:
      return Found::failed;
  }
}

// Stat of `name` in the directory, following links. Only a regular file
// gets its size and stamps.
Found stat_entry(int directory_fd, const char* name, FileFacts& facts, FileStamps& stamps) {
#ifdef STATX_BTIME
  static std::atomic<bool> statx_missing{false};
  if (!statx_missing.load(std::memory_order_relaxed)) {
    struct statx sx;
    unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    if (statx(directory_fd, name, AT_STATX_SYNC_AS_STAT, mask, &sx) == 0) {
      if (!S_ISREG(sx.stx_mode)) return Found::something_else;
      bool has_birth =
          (sx.stx_mask & STATX_BTIME) && !(sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0);
      facts.size = static_cast<std::int64_t>(sx.stx_size);
      stamps = {has_birth, static_cast<time_t>(sx.stx_btime.tv_sec),
                static_cast<time_t>(sx.stx_mtime.tv_sec)};
      return Found::regular_file;
    }
    if (errno != ENOSYS) return missing(errno);
    statx_missing.store(true, std::memory_order_relaxed);
  }
#endif
  struct stat st;
  if (fstatat(directory_fd, name, &st, 0) != 0) return missing(errno);
  if (!S_ISREG(st.st_mode)) return Found::something_else;
  facts.size = static_cast<std::int64_t>(st.st_size);
  stamps = {false, 0, st.st_mtime};
  return Found::regular_file;
}

LookUp answer(Found found) {
  switch (found) {
    case Found::regular_file:
      return LookUp::found;
    case Found::failed:
      return LookUp::failed;
    default:
      return LookUp::absent;
  }
}

// A name of at most 255 bytes as a C string in `buffer`; false for a longer
// one, which no directory holds.
bool to_c_name(std::string_view name, char (&buffer)[256]) {
  if (name.size() >= sizeof buffer) return false;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  return true;
}

LookUp stat_spelling(const AreaDirectory& area, std::string_view spelling, FileFacts& facts,
                     FileStamps& stamps) {
  char c_name[256];
  if (!to_c_name(spelling, c_name)) return LookUp::absent;
  return answer(stat_entry(area.fd_for_look_ups(), c_name, facts, stamps));
}

// Once the area's names are known, a name spelled otherwise on disk (as
// on a board copied from a DOS disk) costs one look-up, not a failed one
// first. That gives the same file: where the spelling as listed could
// still resolve, on a case-folding file system, it resolves to that very
// name. A name the directory does not hold is still tried as listed, for
// the names such file systems resolve without listing them.
LookUp look_up_with_names(const AreaDirectory& area, const EntryIndex& names, std::string_view name,
                          FileFacts& facts, FileStamps& stamps) {
  std::string_view other;
  if (names.find(name, other) == EntryIndex::Match::other_spelling) {
    return stat_spelling(area, other, facts, stamps);
  }
  return stat_spelling(area, name, facts, stamps);
}

// The name as listed with its ASCII letters in lower case, as a C string;
// false for a name no directory holds.
bool to_lower_case_name(std::string_view name, char (&buffer)[256]) {
  if (!to_c_name(name, buffer)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    buffer[i] = static_cast<char>(fold_ascii(static_cast<unsigned char>(buffer[i])));
  }
  return true;
}

bool is_lower_case_of(std::string_view spelling, std::string_view name) {
  if (spelling.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (spelling[i] != static_cast<char>(fold_ascii(static_cast<unsigned char>(name[i])))) {
      return false;
    }
  }
  return true;
}

// In an area whose names are spelled in lower case on disk and of which no
// two are equal ignoring case, the name in lower case is tried first, with
// no search of the area's names: a name found so is found in the only
// spelling there is, the very file the search would give. A name not found
// so is looked up as if it had not been tried.
LookUp look_up_in_lower_case(const AreaDirectory& area, const EntryIndex& names,
                             std::string_view name, FileFacts& facts, FileStamps& stamps) {
  char lower[256];
  if (to_lower_case_name(name, lower)) {
    Found found = stat_entry(area.fd_for_look_ups(), lower, facts, stamps);
    if (found == Found::regular_file || found == Found::something_else) return answer(found);
  }
  return look_up_with_names(area, names, name, facts, stamps);
}

// In an area whose directory holds no ASCII capital letter, the only name
// that can equal the name as listed ignoring case is the name in lower
// case: found so, it is the file a search of the area's names would give,
// with no search. A name not found so is tried as listed, as
// look_up_with_names tries a name the directory does not hold.
LookUp look_up_folded(const AreaDirectory& area, std::string_view name, FileFacts& facts,
                      FileStamps& stamps) {
  char lower[256];
  if (!to_lower_case_name(name, lower)) return LookUp::absent;
  Found found = stat_entry(area.fd_for_look_ups(), lower, facts, stamps);
  if (found != Found::nothing || name == std::string_view(lower)) return answer(found);
  return stat_spelling(area, name, facts, stamps);
}

}  // namespace

// Each thread keeps its own copy of the name; the area's names are only
// read once scanned. Where the names as listed are found as spelled (most
// boards), trying each first costs less than searching the area's names
// for it: that search touches memory another thread wrote, a cache miss or
// three a name. Both orders find the same file.
Answer look_up_in(AreaDirectory& area, std::string_view name, FileFacts& facts,
                  FileStamps& stamps) {
  if (area.names_folded()) return answer_of(look_up_folded(area, name, facts, stamps));
  const EntryIndex* names = area.names_if_built();
  if (names && !names->failed() && area.spelled_otherwise()) {
    if (area.spelled_in_lower_case() && names->unique_ignoring_case()) {
      return answer_of(look_up_in_lower_case(area, *names, name, facts, stamps));
    }
    return answer_of(look_up_with_names(area, *names, name, facts, stamps));
  }
  char c_name[256];
  if (!to_c_name(name, c_name)) return Answer::absent;
  Found found = stat_entry(area.fd_for_look_ups(), c_name, facts, stamps);
  if (found != Found::nothing) return answer_of(answer(found));
  // A name missed as spelled needs the names; once their scan failed, it
  // fails whichever thread asks, so the run stops at the first such entry.
  if (!names) names = &area.names();
  if (names->out_of_descriptors()) return Answer::out_of_descriptors;
  if (names->failed()) return Answer::failed;
  std::string_view other = names->find_other_spelling(name);
  if (other.empty()) return Answer::absent;
  area.note_other_spelling(is_lower_case_of(other, name));
  return answer_of(stat_spelling(area, other, facts, stamps));
}

namespace {

// look_up_in on the pool's threads, which hand back the area as theirs.
Answer answer_on_pool(LookUpArea& area, std::string_view name, FileFacts& facts,
                      FileStamps& stamps) {
  return look_up_in(static_cast<AreaDirectory&>(area), name, facts, stamps);
}

}  // namespace

LookUpHost pool_look_ups() {
  return {answer_on_pool, date_of, close_own_directory};
}

}  // namespace host::posix
