#include "fuzz/file_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>

// The real calls, as the linker's --wrap names them.
extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* bytes, size_t size);
ssize_t __real_write(int fd, const void* bytes, size_t size);
ssize_t __real_pwrite(int fd, const void* bytes, size_t size, off_t at);
int __real_fsync(int fd);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fchmod(int fd, mode_t mode);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_ftruncate(int fd, off_t size);
int __real_fallocate(int fd, int mode, off_t at, off_t size);
off_t __real_lseek(int fd, off_t at, int whence);
int __real_flock(int fd, int operation);
int __real_close(int fd);
int __real_fstatvfs(int fd, struct statvfs* disk);
}

namespace filefaults {

namespace {

std::atomic<bool> armed{false};
// Everything below is guarded by `lock`: the listing's writer thread makes
// its writes while the listing's thread makes the other calls.
std::mutex lock;
Fault fault;
Report report;
std::uint64_t counts[kCalls];
bool board_failed = false;
// The descriptors the listing opened (by a relative name: the board's
// files are opened by openat, the host's own files by absolute ones),
// with their files.
std::map<int, ino_t> listing_fds;
// The room each of the listing's files takes, and what they may take.
std::map<ino_t, std::uint64_t> used;
std::uint64_t capacity = 0;
ino_t outfile_inode = 0;

bool is_listing_fd(int fd) {
  return listing_fds.count(fd) > 0;
}

bool is_open(ino_t inode) {
  for (const auto& [fd, open_inode] : listing_fds) {
    if (open_inode == inode) return true;
  }
  return false;
}

std::uint64_t used_in_all() {
  std::uint64_t sum = 0;
  for (const auto& [inode, bytes] : used) sum += bytes;
  return sum;
}

// Whether this call of `call` is the one (or one of those) that fails; it
// sets errno where it is.
bool fails(Call call) {
  if (fault.call != call) return false;
  std::uint64_t nth = ++counts[static_cast<int>(call)];
  bool now = nth == fault.at || (fault.from_then_on && nth > fault.at && fault.error != EINTR);
  if (!now) return false;
  report.fired = true;
  errno = fault.error == 0 ? EIO : fault.error;
  return true;
}

// How many of `size` bytes a write of `call` may make: fewer where the
// fault comes within them, -1 (errno set) where it comes now.
ssize_t bytes_allowed(Call call, std::size_t size) {
  if (fault.call != call) return static_cast<ssize_t>(size);
  std::uint64_t& passed = counts[static_cast<int>(call)];
  bool again = fault.from_then_on && fault.error != EINTR;
  if (report.fired && !again) return static_cast<ssize_t>(size);
  if (passed < fault.at) {
    return static_cast<ssize_t>(std::min<std::uint64_t>(size, fault.at - passed));
  }
  report.fired = true;
  if (fault.error == 0) return static_cast<ssize_t>(size > 1 ? size / 2 : size);
  errno = fault.error;
  return -1;
}

// How many of `size` bytes written at `at` into `fd` the room takes: -1
// (ENOSPC) where none.
ssize_t room_allows(int fd, std::uint64_t at, std::size_t size) {
  struct stat st;
  if (!fault.room_limited || size == 0 || fstat(fd, &st) != 0) return static_cast<ssize_t>(size);
  std::uint64_t own = used.count(st.st_ino) ? used[st.st_ino] : st.st_size;
  std::uint64_t others = used_in_all() - (used.count(st.st_ino) ? own : 0);
  std::uint64_t end = capacity > others ? std::max(own, capacity - others) : own;
  std::uint64_t fits = end > at ? std::min<std::uint64_t>(size, end - at) : 0;
  if (fits == 0) {
    report.fired = true;
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(fits);
}

void note_written(int fd, std::uint64_t end) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::uint64_t& bytes = used[st.st_ino];
  bytes = std::max(bytes, end);
}

ssize_t write_at(int fd, const void* bytes, std::size_t size, off_t at, bool positioned) {
  if (!armed.load() || !is_listing_fd(fd)) {
    return positioned ? __real_pwrite(fd, bytes, size, at) : __real_write(fd, bytes, size);
  }
  std::lock_guard<std::mutex> guard(lock);
  // From the first write over the outfile, failing or not, a failed run
  // may leave it cut; a cut alone, before, may not.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_ino == outfile_inode) report.wrote_over_outfile = true;
  Call call = positioned ? Call::pwrite : Call::write;
  ssize_t may = bytes_allowed(call, size);
  std::uint64_t start = positioned ? at : __real_lseek(fd, 0, SEEK_CUR);
  if (may > 0) may = room_allows(fd, start, static_cast<std::size_t>(may));
  if (may < 0) return -1;
  ssize_t put = positioned ? __real_pwrite(fd, bytes, static_cast<std::size_t>(may), at)
                           : __real_write(fd, bytes, static_cast<std::size_t>(may));
  if (put > 0) {
    if (fault.call == call) counts[static_cast<int>(call)] += put;
    note_written(fd, start + put);
  }
  return put;
}

}  // namespace

void arm(const Fault& chosen, int root_fd, const std::string& output, const std::string& new_file) {
  std::lock_guard<std::mutex> guard(lock);
  fault = chosen;
  if (fault.at == 0 && fault.call != Call::write && fault.call != Call::pwrite) fault.at = 1;
  report = {};
  std::fill(std::begin(counts), std::end(counts), 0);
  board_failed = false;
  listing_fds.clear();
  used.clear();
  outfile_inode = 0;
  struct stat st;
  if (fstatat(root_fd, output.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
    outfile_inode = st.st_ino;
    used[st.st_ino] = st.st_size;
  }
  if (fstatat(root_fd, new_file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    used[st.st_ino] = st.st_size;
  }
  capacity = used_in_all() + fault.room;
  armed.store(true);
}

Report disarm() {
  std::lock_guard<std::mutex> guard(lock);
  armed.store(false);
  listing_fds.clear();
  return report;
}

}  // namespace filefaults

using namespace filefaults;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (!armed.load() || path[0] == '/') return __real_open(path, flags, mode);
  std::lock_guard<std::mutex> guard(lock);
  if (fails(Call::open)) return -1;
  int fd = __real_open(path, flags, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) listing_fds[fd] = st.st_ino;
  return fd;
}

// A board file's read, failing once after the fault where the input asks.
ssize_t __wrap_read(int fd, void* bytes, size_t size) {
  if (armed.load()) {
    std::lock_guard<std::mutex> guard(lock);
    if (fault.board_fails_after && report.fired && !board_failed && !is_listing_fd(fd)) {
      board_failed = true;
      errno = EIO;
      return -1;
    }
  }
  return __real_read(fd, bytes, size);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t size) {
  return write_at(fd, bytes, size, 0, false);
}

ssize_t __wrap_pwrite(int fd, const void* bytes, size_t size, off_t at) {
  return write_at(fd, bytes, size, at, true);
}

// The calls on one of the listing's descriptors that only fail or not.
#define FAILS_ON_FD(call, fd)                \
  (armed.load() && [&] {                     \
    std::lock_guard<std::mutex> guard(lock); \
    return is_listing_fd(fd) && fails(call); \
  }())

int __wrap_fsync(int fd) {
  return FAILS_ON_FD(Call::fsync, fd) ? -1 : __real_fsync(fd);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return FAILS_ON_FD(Call::fchown, fd) ? -1 : __real_fchown(fd, owner, group);
}

int __wrap_fchmod(int fd, mode_t mode) {
  return FAILS_ON_FD(Call::fchmod, fd) ? -1 : __real_fchmod(fd, mode);
}

int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return FAILS_ON_FD(Call::fsetxattr, fd) ? -1 : __real_fsetxattr(fd, name, value, size, flags);
}

off_t __wrap_lseek(int fd, off_t at, int whence) {
  return FAILS_ON_FD(Call::lseek, fd) ? -1 : __real_lseek(fd, at, whence);
}

int __wrap_flock(int fd, int operation) {
  return FAILS_ON_FD(Call::flock, fd) ? -1 : __real_flock(fd, operation);
}

int __wrap_rename(const char* from, const char* to) {
  if (!armed.load()) return __real_rename(from, to);
  std::lock_guard<std::mutex> guard(lock);
  if (fails(Call::rename)) return -1;
  if (fault.renames_refused) {
    errno = EXDEV;
    return -1;
  }
  struct stat replaced;
  bool frees = lstat(to, &replaced) == 0 && replaced.st_nlink == 1 && !is_open(replaced.st_ino);
  int result = __real_rename(from, to);
  if (result == 0 && frees) used.erase(replaced.st_ino);
  return result;
}

int __wrap_unlink(const char* path) {
  if (!armed.load()) return __real_unlink(path);
  std::lock_guard<std::mutex> guard(lock);
  if (fails(Call::unlink)) {
    report.unlink_failed = true;
    return -1;
  }
  struct stat st;
  bool frees = lstat(path, &st) == 0 && st.st_nlink == 1 && !is_open(st.st_ino);
  int result = __real_unlink(path);
  if (result == 0 && frees) used.erase(st.st_ino);
  return result;
}

int __wrap_ftruncate(int fd, off_t size) {
  if (!armed.load()) return __real_ftruncate(fd, size);
  std::lock_guard<std::mutex> guard(lock);
  if (!is_listing_fd(fd)) return __real_ftruncate(fd, size);
  if (fails(Call::ftruncate)) return -1;
  int result = __real_ftruncate(fd, size);
  struct stat st;
  if (result == 0 && fstat(fd, &st) == 0) used[st.st_ino] = static_cast<std::uint64_t>(size);
  return result;
}

int __wrap_fallocate(int fd, int mode, off_t at, off_t size) {
  if (!armed.load()) return __real_fallocate(fd, mode, at, size);
  std::lock_guard<std::mutex> guard(lock);
  if (!is_listing_fd(fd)) return __real_fallocate(fd, mode, at, size);
  if (fails(Call::fallocate)) return -1;
  struct stat st;
  if (fault.room_limited && fstat(fd, &st) == 0) {
    std::uint64_t own = used.count(st.st_ino) ? used[st.st_ino] : st.st_size;
    std::uint64_t others = used_in_all() - (used.count(st.st_ino) ? own : 0);
    std::uint64_t end = std::max<std::uint64_t>(own, at + size);
    if (others + end > capacity) {
      report.fired = true;
      errno = ENOSPC;
      return -1;
    }
    used[st.st_ino] = end;
  }
  return __real_fallocate(fd, mode, at, size);
}

// A file the listing removed gives its room back once its last descriptor
// closes.
int __wrap_close(int fd) {
  if (!armed.load()) return __real_close(fd);
  std::lock_guard<std::mutex> guard(lock);
  if (!is_listing_fd(fd)) return __real_close(fd);
  struct stat st;
  bool gone = fstat(fd, &st) == 0 && st.st_nlink == 0;
  listing_fds.erase(fd);
  int result = __real_close(fd);
  if (gone && !is_open(st.st_ino)) used.erase(st.st_ino);
  if (fails(Call::close)) return -1;
  return result;
}

// The free room the file system tells of is the room left.
int __wrap_fstatvfs(int fd, struct statvfs* disk) {
  int result = __real_fstatvfs(fd, disk);
  if (result != 0 || !armed.load()) return result;
  std::lock_guard<std::mutex> guard(lock);
  if (!fault.room_limited || !is_listing_fd(fd)) return result;
  std::uint64_t all = used_in_all();
  std::uint64_t free_bytes = capacity > all ? capacity - all : 0;
  unsigned long block = disk->f_frsize ? disk->f_frsize : disk->f_bsize;
  disk->f_bfree = disk->f_bavail = free_bytes / (block ? block : 1);
  return result;
}

}  // extern "C"
