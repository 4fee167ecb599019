/*
 * Keeps results of directory reads for later reuse, valid only while the directory's change time
 * stands still. about_to_read() has to run before the names are read, so that a change during the
 * reading shows up as a newer stamp. add() files the result under device, inode and folded name;
 * find() stats the directory afresh and compares stamps.
 */
#include "host/posix/check_findings.h"

#include <cstring>
#include <utility>

#include "host/posix/names_ignoring_case.h"

namespace host::posix {

namespace {

// How long after a directory's last change a finding in it is trusted:
// longer than the steps of the clock a file system stamps changes with.
constexpr long kSettledNanoseconds = 100'000'000;

bool settled(const struct timespec& changed, const struct timespec& now) {
  // Signed, so a stamp ahead of the clock gives a negative age and counts as unsettled, as does an
  // age of exactly 100 ms.
  long long changed_ns = static_cast<long long>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
  long long now_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - changed_ns > kSettledNanoseconds;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool about_to_read(int directory_fd, ReadDirectory& directory) {
  struct stat st;
  if (clock_gettime(CLOCK_REALTIME, &directory.read_at) != 0) return false;
  if (fstat(directory_fd, &st) != 0) return false;
  directory.device = st.st_dev;
  directory.inode = st.st_ino;
  directory.changed = st.st_ctim;
  return true;
}

std::string CheckFindings::key_of(dev_t device, ino_t inode, std::string_view stored_name) {
  // Device and inode have fixed widths, so the name after them needs no separator.
  std::string key(sizeof device + sizeof inode + stored_name.size(), '\0');
  std::memcpy(key.data(), &device, sizeof device);
  std::memcpy(key.data() + sizeof device, &inode, sizeof inode);
  char* name = key.data() + sizeof device + sizeof inode;
  for (std::size_t i = 0; i < stored_name.size(); ++i) {
    name[i] = static_cast<char>(fold_ascii(static_cast<unsigned char>(stored_name[i])));
  }
  return key;
}

void CheckFindings::add(const ReadDirectory& directory, std::string_view stored_name,
                        CheckFinding finding) {
  if (!settled(directory.changed, directory.read_at)) return;
  std::lock_guard<std::mutex> lock(adding_);
  // At the limit a key already present is not updated either.
  if (findings_.size() >= kMostFindings) return;
  findings_.insert_or_assign(key_of(directory.device, directory.inode, stored_name),
                             Kept{directory.changed, std::move(finding)});
}

const CheckFinding* CheckFindings::find(int directory_fd, std::string_view stored_name) const {
  // No lock is taken and the result points into the map, so no add() may run alongside.
  if (findings_.empty()) return nullptr;
  struct stat st;
  if (fstat(directory_fd, &st) != 0) return nullptr;
  auto kept = findings_.find(key_of(st.st_dev, st.st_ino, stored_name));
  if (kept == findings_.end() || !same_time(kept->second.changed, st.st_ctim)) return nullptr;
  return &kept->second.finding;
}

}  // namespace host::posix
