// synthetic_board: writes a synthetic board for benchmarks and large-board checks.
//
//   synthetic_board [--seed N] [--lower] [--drive] [--offline-every N] AREAS ENTRIES DIR
//
// DIR becomes the board's home directory, with CONFIG.BBS, FILEAREA.BBS and
// AREAS area directories FILES/AREAnnnn of ENTRIES entries each. About 5% of
// the entries have no file on disk (offline); the others get a sparse file
// of a random size, so a board of a million files takes next to no disk.
// --lower spells every name on disk in lower case, directories and board
// files included, so every look-up goes through the case-insensitive match.
// --drive stores the area paths as C:\FILES\AREAnnnn instead of
// FILES\AREAnnnn. --offline-every N makes every Nth entry of an area the
// offline one instead, and only those. The same seed gives the same board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "board/layout.h"
#include "board_builder/board_builder.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::uint64_t seed = 1;
  bool lower = false;
  bool drive = false;
  long offline_every = 0;  // 0: about 5% at random
  long areas = 0;
  long entries = 0;
  fs::path home;
};

// splitmix64: small, fast, and the same sequence on every platform, which
// the standard distributions do not promise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. limit-1
  std::uint64_t below(std::uint64_t limit) { return next() % limit; }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "archive",     "utility",  "game",        "editor",    "viewer",    "modem",    "terminal",
    "driver",      "update",   "patch",       "version",   "small",     "fast",     "graphics",
    "sound",       "music",    "text",        "adventure", "shareware", "freeware", "tool",
    "disk",        "backup",   "restore",     "menu",      "shell",     "door",     "mail",
    "reader",      "packer",   "compiler",    "library",   "source",    "code",     "for",
    "with",        "and",      "the",         "new",       "old",       "complete", "manual",
    "setup",       "install",  "screen",      "saver",     "printer",   "font",     "clock",
    "calendar",    "database", "spreadsheet", "word",      "processor", "checker",  "virus",
    "scanner",     "memory",   "manager",     "network",   "upload",    "download", "protocol",
    "board",       "sysop",    "users",       "chess",     "puzzle",    "space",    "arcade",
    "strategy",    "demo",     "picture",     "images",    "animation", "player",   "converter",
    "compression", "utility",  "batch",       "files",     "directory", "search",   "replace",
    "calculator",  "finance",  "tax",         "address",   "book",      "phone",    "dialer",
    "hex",         "dump",     "assembler",   "debugger",  "tutorial",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

constexpr std::string_view kExtensions[] = {".ZIP", ".ARJ", ".LZH", ".TXT", ".EXE", ".ZOO"};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_word(std::string_view word, std::size_t width) {
  std::string out(word.substr(0, width));
  for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A DOS 8.3 name, unique in its area: a word's start and the entry's
// number in base 36.
std::string entry_name(Random& random, long number) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char suffix[8];
  int length = 0;
  do {
    suffix[length++] = kDigits[number % 36];
    number /= 36;
  } while (number > 0 && length < 8);
  while (length < 3) suffix[length++] = '0';
  std::string name = upper_word(kWords[random.below(kWordCount)], 8 - length);
  for (int i = length - 1; i >= 0; --i) name += suffix[i];
  name += kExtensions[random.below(std::size(kExtensions))];
  return name;
}

// Random words that wrap into one to six lines of the listing.
std::string description(Random& random) {
  std::size_t target = 8 + random.below(6) * 38 + random.below(30);
  std::string text;
  while (text.size() < target) {
    if (!text.empty()) text += ' ';
    text += kWords[random.below(kWordCount)];
  }
  if (!text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text.substr(0, board::kEntryDescription.width);
}

int entry_privilege(Random& random) {
  static constexpr int kPrivileges[] = {0, 0, 0, 0, 0, 10, 20, 30, 50, 100};
  if (random.below(100) == 0) return 200;  // hidden from the usual users
  return kPrivileges[random.below(std::size(kPrivileges))];
}

// A size from tens of bytes to tens of megabytes, most of them small.
std::int64_t file_size(Random& random) {
  int digits = 1 + static_cast<int>(random.below(8));
  std::int64_t size = 1;
  for (int i = 0; i < digits; ++i) size *= 10;
  return static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(size)));
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "synthetic_board: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A sparse file: created and extended, no data written.
void make_file(int directory_fd, const std::string& name, std::int64_t size) {
  int fd = openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, size) != 0) die("cannot create " + name);
  close(fd);
}

void make_area(const Options& options, Random& random, const fs::path& directory) {
  fs::create_directories(directory);
  int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) die("cannot open " + directory.string());
  std::string list;
  list.reserve(static_cast<std::size_t>(options.entries) * board::kEntryRecordSize);
  for (long i = 0; i < options.entries; ++i) {
    std::string name = entry_name(random, i);
    list +=
        boardgen::entry_record(boardgen::entry(name, description(random), entry_privilege(random)));
    bool offline = random.below(100) < 5;
    if (options.offline_every > 0) offline = (i + 1) % options.offline_every == 0;
    if (!offline) make_file(directory_fd, options.lower ? lowered(name) : name, file_size(random));
  }
  close(directory_fd);
  std::string list_name(board::kListFileName);
  boardgen::write_file(directory / (options.lower ? lowered(list_name) : list_name), list);
}

void write_synthetic_board(const Options& options) {
  Random random(options.seed);
  std::string files = options.lower ? "files" : "FILES";
  std::vector<boardgen::Area> areas;
  for (long a = 0; a < options.areas; ++a) {
    char number[24];
    std::snprintf(number, sizeof number, "%04ld", a + 1);
    std::string area_dir = std::string("AREA") + number;
    static constexpr int kAreaPrivileges[] = {0, 0, 0, 0, 10, 20};
    std::string stored = std::string(options.drive ? "C:\\" : "") + "FILES\\" + area_dir;
    std::string_view word = kWords[random.below(kWordCount)];
    std::string title = "Area " + std::string(number) + ": " + upper_word(word, 1) +
                        std::string(word.substr(1)) + " and " +
                        std::string(kWords[random.below(kWordCount)]);
    areas.push_back({title, stored, kAreaPrivileges[random.below(std::size(kAreaPrivileges))]});
    make_area(options, random,
              options.home / files / (options.lower ? lowered(area_dir) : area_dir));
  }
  std::string config(board::kConfigFileName), area_file(board::kAreaFileName);
  if (options.lower) {
    config = lowered(config);
    area_file = lowered(area_file);
  }
  boardgen::write_file(options.home / config, boardgen::config_file("Synthetic Test Board"));
  boardgen::write_file(options.home / area_file, boardgen::area_file(areas));
}

bool parse(int argc, char* argv[], Options& options) {
  int at = 1;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    std::string_view option = argv[at];
    if (option == "--lower") {
      options.lower = true;
    } else if (option == "--drive") {
      options.drive = true;
    } else if (option == "--offline-every" && at + 1 < argc) {
      options.offline_every = std::strtol(argv[++at], nullptr, 10);
    } else if (option == "--seed" && at + 1 < argc) {
      options.seed = std::strtoull(argv[++at], nullptr, 10);
    } else {
      return false;
    }
  }
  if (argc - at != 3) return false;
  options.areas = std::strtol(argv[at], nullptr, 10);
  options.entries = std::strtol(argv[at + 1], nullptr, 10);
  options.home = argv[at + 2];
  return options.areas > 0 && options.areas <= 9999 && options.entries >= 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: synthetic_board [--seed N] [--lower] [--drive] [--offline-every N] AREAS "
                 "ENTRIES DIR\n");
    return 2;
  }
  try {
    write_synthetic_board(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "synthetic_board: %s\n", e.what());
    return 1;
  }
  return 0;
}
