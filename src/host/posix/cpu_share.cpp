#include "host/posix/cpu_share.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace host::posix {

namespace {

// The text of a small file, empty when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  // Read straight into the string: the main thread's stack may be small.
  constexpr std::size_t kPiece = 4096;
  std::size_t size = 0;
  while (size < (1u << 20)) {
    text.resize(size + kPiece);
    ssize_t got = read(fd, text.data() + size, kPiece);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  close(fd);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// Where a control group hierarchy is mounted: the group at the mount's
// root and the directory it is mounted on.
struct Hierarchy {
  bool v2 = false;
  std::string group;  // the process's group, as /proc/self/cgroup names it
  std::string mount_root;
  std::string mount_point;
};

// The process's group in the unified (v2) hierarchy, and in the v1
// hierarchy that holds the cpu controller.
void find_groups(std::string_view own_groups, Hierarchy& v2, Hierarchy& v1) {
  for (std::string_view line : split(own_groups, '\n')) {
    std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) v2.group = path;
    if (has_item(fields[1], "cpu")) v1.group = path;
  }
}

// Mount points are written with octal escapes for blanks and the like.
std::string unescape(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      plain +=
          static_cast<char>(std::strtol(std::string(text.substr(i + 1, 3)).c_str(), nullptr, 8));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

void find_mounts(std::string_view mounts, Hierarchy& v2, Hierarchy& v1) {
  for (std::string_view line : split(mounts, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // After the "-": the file system type, the source, the super options,
    // which for a v1 hierarchy name its controllers.
    if (dash < 5 || dash + 3 >= fields.size()) continue;
    std::string_view type = fields[dash + 1];
    std::string_view options = fields[dash + 3];
    Hierarchy* hierarchy = nullptr;
    if (type == "cgroup2" && v2.mount_point.empty()) hierarchy = &v2;
    if (type == "cgroup" && v1.mount_point.empty() && has_item(options, "cpu")) hierarchy = &v1;
    if (!hierarchy) continue;
    hierarchy->mount_root = unescape(fields[3]);
    hierarchy->mount_point = unescape(fields[4]);
  }
}

// The quota of one group as CPUs times a million; 0 when it has none.
std::uint64_t group_quota(const Hierarchy& hierarchy, const std::string& directory) {
  long long quota = 0, period = 0;
  if (hierarchy.v2) {
    std::string text = read_small_file(directory + "/cpu.max");
    if (text.empty() || text.compare(0, 3, "max") == 0) return 0;
    char* end = nullptr;
    quota = std::strtoll(text.c_str(), &end, 10);
    period = std::strtoll(end, nullptr, 10);
  } else {
    std::string quota_text = read_small_file(directory + "/cpu.cfs_quota_us");
    std::string period_text = read_small_file(directory + "/cpu.cfs_period_us");
    if (quota_text.empty() || period_text.empty()) return 0;
    quota = std::strtoll(quota_text.c_str(), nullptr, 10);
    period = std::strtoll(period_text.c_str(), nullptr, 10);
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<std::uint64_t>(quota) * 1000000u / static_cast<std::uint64_t>(period);
}

// The smallest quota of the group and the groups above it, up to the
// mount's root; 0 when none has one.
std::uint64_t smallest_quota(const Hierarchy& hierarchy, const std::string& root) {
  if (hierarchy.group.empty() || hierarchy.mount_point.empty()) return 0;
  std::string_view group = hierarchy.group;
  std::string_view mount_root = hierarchy.mount_root;
  if (mount_root == "/") mount_root = "";
  // A group outside the mounted part of the hierarchy has no files here.
  if (group.substr(0, mount_root.size()) != mount_root) return 0;
  std::string below(group.substr(mount_root.size()));
  std::string base = root + hierarchy.mount_point;
  std::uint64_t smallest = 0;
  while (true) {
    std::uint64_t quota = group_quota(hierarchy, base + below);
    if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
    if (below.empty() || below == "/") return smallest;
    below.resize(below.rfind('/'));
  }
}

}  // namespace

unsigned cpus_of_quota(std::string_view own_groups, std::string_view mounts,
                       const std::string& root) {
  Hierarchy v2, v1;
  v2.v2 = true;
  find_groups(own_groups, v2, v1);
  find_mounts(mounts, v2, v1);
  std::uint64_t quota = smallest_quota(v2, root);
  std::uint64_t quota_v1 = smallest_quota(v1, root);
  if (quota == 0 || (quota_v1 > 0 && quota_v1 < quota)) quota = quota_v1;
  if (quota == 0) return 0;
  // A part of a CPU gives no thread a CPU of its own.
  std::uint64_t whole = quota / 1000000u;
  return whole > 0 ? static_cast<unsigned>(whole) : 1;
}

unsigned usable_cpus(bool* by_quota) {
  unsigned usable = 1;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    usable = static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  unsigned quota = cpus_of_quota(read_small_file("/proc/self/cgroup"),
                                 read_small_file("/proc/self/mountinfo"), "");
  bool capped = quota > 0 && quota < usable;
  if (capped) usable = quota;
  if (by_quota) *by_quota = capped;
  return usable > 0 ? usable : 1;
}

}  // namespace host::posix
