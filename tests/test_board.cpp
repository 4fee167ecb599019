/*
 * Sets up boards in temporary directories, runs the program on them and gathers what came out. A
 * run happens either in this process, through run::run_program with a stream for its messages, or
 * in a child process started from the built binary. Both ways end in collect, which joins the exit
 * status, the message text and the outfile into a RunResult, while a BoardFilesGuard compares the
 * board files before and after. start_binary and wait_binary split a child run in two and use
 * neither. The remaining functions spell out expected listing text, and the disk and board file
 * classes give answers that a test controls.
 */
#include "test_board.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; the children hand it to execve, so settings
// added by putenv reach the binary.
extern char** environ;
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "run/run.h"

namespace testing_support {

#ifdef _WIN32
namespace {

// A name in the temporary directory that no other test process picks.
fs::path random_temporary_path(const char* prefix) {
  // Seeded once, so later calls take the next number of one sequence. Mixing in the process id
  // gives two processes different seeds even where random_device hands both the same value.
  static std::mt19937_64 random{std::random_device{}() ^ GetCurrentProcessId()};
  char name[48];
  // The longer prefix takes 15 characters, the hyphen 1, the digits 16 and the terminator 1: 33 of
  // the 48.
  std::snprintf(name, sizeof name, "%s-%016llx", prefix, static_cast<unsigned long long>(random()));
  return fs::temp_directory_path() / name;
}

}  // namespace

// No mkdtemp here: try random names until one can be created.
TempBoard::TempBoard() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = random_temporary_path("dorvanex-test");
    std::error_code ec;
    // False for a directory that already exists as well as for an error, so another process's
    // directory is not adopted and the next name is tried.
    if (fs::create_directory(candidate, ec)) {
      root_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary board directory");
}
#else
TempBoard::TempBoard() {
  // The part before the X's is what BoardFilesGuard::board_root looks for when it climbs to the
  // top of a board; change the two together.
  std::string pattern = (fs::temp_directory_path() / "dorvanex-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be writable and
  // holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}
#endif

TempBoard::~TempBoard() {
  // The overloads taking an error code keep a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  // Tests may leave unreadable or unusual entries behind; make them removable.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void TempBoard::write(const fs::path& relative, std::string_view bytes) const {
  boardgen::write_file(root_ / relative, bytes);
}

void TempBoard::sized_file(const fs::path& relative, std::int64_t size) const {
  boardgen::make_sized_file(root_ / relative, size);
}

// `home` is relative to the temporary root, and the two files go side by side in it.
void TempBoard::board(std::string_view name, const std::vector<boardgen::Area>& areas,
                      const fs::path& home) const {
  write(home / "CONFIG.BBS", boardgen::config_file(name));
  write(home / "FILEAREA.BBS", boardgen::area_file(areas));
}

// `area_dir` counts from the temporary root, not from the home given to board(), so an area below
// a home directory needs that home in front of it.
void TempBoard::list(const fs::path& area_dir, const std::vector<boardgen::Entry>& entries) const {
  write(area_dir / "KESTRANO.BBS", boardgen::list_file(entries));
}

#ifdef _WIN32
// Not tmpfile(): under wine it fails now and then (EACCES) when several test
// processes create their files at the same moment. A file of a random name,
// created exclusively, is deleted when closed.
std::FILE* temporary_file() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = random_temporary_path("dorvanex-stream").string();
    int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0) continue;
    if (std::FILE* file = _fdopen(fd, "w+b")) return file;
    // Without a stream the descriptor is still ours; closing it also deletes the file, as it was
    // opened with _O_TEMPORARY.
    _close(fd);
  }
  throw std::runtime_error("cannot create a temporary file");
}
#else
std::FILE* temporary_file() {
  std::FILE* file = std::tmpfile();
  if (!file) throw std::runtime_error("cannot create a temporary file");
  return file;
}
#endif

std::string read_stream(std::FILE* file) {
  std::string text;
  // A child writing through a duplicate of the descriptor moves the shared offset to the end of
  // its output. Rewinding also gives the repositioning that C requires between writing to a stream
  // and reading from it.
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

namespace {

// The first argument is taken as the outfile, and a relative one is looked up under `home`, where
// the run had its current directory. Where no regular file is there, listing_exists is false and
// the listing stays as constructed.
RunResult collect(const fs::path& home, const std::vector<std::string>& args, int status,
                  std::string message) {
  RunResult result;
  result.status = status;
  result.message = std::move(message);
  if (!args.empty()) {
    fs::path listing = fs::path(args[0]).is_absolute() ? fs::path(args[0]) : home / args[0];
    std::error_code ec;
    result.listing_exists = fs::is_regular_file(listing, ec);
    if (result.listing_exists) result.listing = read_file(listing);
  }
  return result;
}

}  // namespace

namespace {

// The board's own files under a test's board directory, with their bytes
// and stamps. Every run is checked to leave them as they were: the program
// only ever reads them, whatever the board holds.
class BoardFilesGuard {
 public:
  explicit BoardFilesGuard(const fs::path& home) : root_(board_root(home)) { before_ = take(); }
  // Walks the files seen before the run, so a board file that the run adds goes unreported.
  // Contents are compared before stamps, which gives one failure per file: a rewrite with other
  // bytes is reported as changed contents, and a rewrite with the same bytes as a changed stamp.
  ~BoardFilesGuard() {
    std::map<fs::path, FileState> after = take();
    for (const auto& [path, state] : before_) {
      auto found = after.find(path);
      if (found == after.end()) {
        ADD_FAILURE() << "the run removed the board file " << path;
      } else if (found->second.size != state.size || found->second.hash != state.hash) {
        ADD_FAILURE() << "the run changed the contents of the board file " << path;
      } else if (found->second.stamp != state.stamp) {
        ADD_FAILURE() << "the run changed the stamp of the board file " << path;
      }
    }
  }
  // A copy would compare and report a second time when it is destroyed.
  BoardFilesGuard(const BoardFilesGuard&) = delete;
  BoardFilesGuard& operator=(const BoardFilesGuard&) = delete;

 private:
  struct FileState {
    std::uintmax_t size;
    std::size_t hash;
    fs::file_time_type stamp;
  };

  // The temporary board directory holding `home`, so that area directories
  // beside or above the home directory are watched too.
  static fs::path board_root(const fs::path& home) {
    // For /tmp/dorvanex-test-ab/HOME/SUB the climb ends at /tmp/dorvanex-test-ab. A root directory
    // is its own parent, which stops the loop; with no such ancestor, `home` itself is watched.
    for (fs::path at = home; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
      if (at.filename().string().rfind("dorvanex-test-", 0) == 0) return at;
    }
    return home;
  }

  // A board file is found by its name in any case, but the name as the
  // board spells it wins: beside it, another spelling is no board file.
  static bool is_board_file(const fs::path& path) {
    std::string name = path.filename().string();
    std::string upper = name;
    // toupper is undefined for negative values, which a plain char above 127 can be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "CONFIG.BBS" && upper != "FILEAREA.BBS" && upper != "KESTRANO.BBS") return false;
    if (name == upper) return true;
    std::error_code ec;
    fs::path spelled = path.parent_path() / upper;
    // A file "config.bbs" counts if no CONFIG.BBS lies beside it. Where the file system ignores
    // case, the upper-case name does exist but is this same file, which the equivalence test
    // accepts.
    return !fs::exists(spelled, ec) || fs::equivalent(path, spelled, ec);
  }

  std::map<fs::path, FileState> take() const {
    std::map<fs::path, FileState> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    // An error while stepping ends the walk with what was found so far; directories closed to this
    // process are passed over by the option above.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      // is_regular_file follows links, so a link to a regular file has to be dropped by the second
      // test.
      if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
      if (!is_board_file(it->path())) continue;
      std::string bytes = read_file(it->path());
      files[it->path()] = {bytes.size(), std::hash<std::string>{}(bytes),
                           fs::last_write_time(it->path(), ignored)};
    }
    return files;
  }

  fs::path root_;
  std::map<fs::path, FileState> before_;
};

}  // namespace

RunResult run_in(const fs::path& home, const std::vector<std::string>& args, host::Disk* disk) {
  std::vector<const char*> argv{"dorvanex"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  // Taken before anything runs and destroyed after the return value is built, so its second look
  // comes after the run is complete.
  BoardFilesGuard guard(home);
  std::unique_ptr<host::Disk> real;
  // A null `disk` asks for the real one, which `real` then owns until the function returns.
  if (!disk) {
    real = host::make_real_disk();
    disk = real.get();
  }
  fs::path previous = fs::current_path();
  std::FILE* messages = temporary_file();
  // The current directory belongs to the whole process, so runs in one process must not overlap.
  // It is put back before collect and the guard use `home` again, since a relative `home` would
  // otherwise resolve from inside itself.
  fs::current_path(home);
  // The closing null pointer is in argv but not in the count: two arguments give a vector of four
  // and a count of 3.
  int status = run::run_program(static_cast<int>(argv.size() - 1), argv.data(), *disk, messages);
  fs::current_path(previous);
  std::string message = read_stream(messages);
  std::fclose(messages);
  return collect(home, args, status, message);
}

#ifdef _WIN32
namespace {

// One argument as the child's C runtime splits its command line: quoted,
// with the backslashes before a quote doubled and the quote escaped.
std::string quote_argument(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows what they mean. Before a quote, one
    // backslash becomes three: two for itself and one to escape the quote. Before other characters
    // they go out unchanged, as in A\B.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string name_of(std::string_view setting) {
  return std::string(setting.substr(0, setting.find('=')));
}

// This process's environment with `extra_env` added, replacing settings of
// the same name (ignoring case, as Windows does).
std::string environment_block(const std::vector<std::string>& extra_env) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  // The block is a run of strings, each ended by a zero byte, with an empty string marking the
  // end; hence the step of length plus one.
  for (const char* at = strings; *at; at += std::strlen(at) + 1) {
    bool replaced = false;
    for (const std::string& setting : extra_env) {
      replaced = replaced || _stricmp(name_of(at).c_str(), name_of(setting).c_str()) == 0;
    }
    if (!replaced) block.append(at, std::strlen(at) + 1);
  }
  FreeEnvironmentStringsA(strings);
  // The extra byte copies each setting's terminator; the zero added below is the empty string that
  // closes the block.
  for (const std::string& setting : extra_env) block.append(setting.c_str(), setting.size() + 1);
  return block + '\0';
}

// The binary's path as this process must name it. Cross-built tests run
// under wine and are given the build host's absolute path, which wine
// reaches through its drive Z:, the host's root.
std::string binary_path() {
  std::string path = DORVANEX_BINARY;
  if (!path.empty() && path[0] == '/') path.insert(0, "Z:");
  return path;
}

std::string read_handle(HANDLE file) {
  std::string text;
  // The child wrote through an inherited handle to the same open file, so the file pointer stands
  // after its output.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// Standard output is in text mode, so the program's "\n" arrives as CR LF.
std::string without_cr_before_lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR directly followed by LF and keeps a lone one: "a\r\nb\r" becomes "a\nb\r".
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

}  // namespace

RunResult run_binary(const fs::path& home, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) {
  BoardFilesGuard guard(home);
  char directory[MAX_PATH], name[MAX_PATH];
  // With 0 as its number GetTempFileNameA creates the file as well as naming it, which is why it
  // is opened below with OPEN_EXISTING.
  if (!GetTempPathA(sizeof directory, directory) || !GetTempFileNameA(directory, "dvx", 0, name)) {
    throw std::runtime_error("cannot create a file for the program's output");
  }
  // The handle must be marked inheritable here and inheritance switched on in CreateProcessA; the
  // child gets its output file only with both.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE out = CreateFileA(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the output file");

  std::string binary = binary_path();
  std::string command = quote_argument(binary);
  for (const std::string& arg : args) command += " " + quote_argument(arg);
  std::string environment = environment_block(extra_env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::string home_text = home.string();
  // Stays if the process cannot be started, matching the status of a POSIX child that fails to
  // exec.
  int status = 127;
  if (CreateProcessA(binary.c_str(), command.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                     home_text.c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  std::string message = without_cr_before_lf(read_handle(out));
  CloseHandle(out);
  return collect(home, args, status, message);
}
#else
namespace {

// Runs `binary` from `home` in a child that calls `prepare` first; the
// arguments in `leading` go before the program's own.
RunResult run_child(const char* binary, const std::vector<std::string>& leading,
                    const fs::path& home, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, void (*prepare)(int, rlim_t),
                    int resource, rlim_t limit) {
  BoardFilesGuard guard(home);
  std::FILE* out = temporary_file();
  pid_t pid = fork();
  if (pid == 0) {
    // The child is a copy of the test process: _exit ends it without running the exit handlers or
    // flushing the stream buffers it inherited.
    if (chdir(home.c_str()) != 0) _exit(127);
    dup2(fileno(out), STDOUT_FILENO);
    // putenv keeps the pointer instead of copying, so the strings must live until execve; the
    // caller's vector does.
    for (const std::string& setting : extra_env) putenv(const_cast<char*>(setting.c_str()));
    // Last before the arguments are built, and limits survive exec, so the binary starts under
    // them.
    if (prepare) prepare(resource, limit);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& arg : leading) argv.push_back(const_cast<char*>(arg.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execve(binary, argv.data(), environ);
    // Reached when execve fails, as a successful call does not return.
    _exit(127);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  std::string message = read_stream(out);
  std::fclose(out);
  return collect(home, args, status, message);
}

// An ignored signal stays ignored across exec: the child starts with the
// default action of SIGXFSZ whatever this process did with it.
void set_limit(int resource, rlim_t limit) {
  signal(SIGXFSZ, SIG_DFL);
  struct rlimit bounds;
  // Reading the bounds first keeps the hard limit, so only the soft one moves and no privilege is
  // needed. A limit above the hard one is refused and ends the child with 126, apart from the 127
  // of a failed chdir or exec.
  if (getrlimit(resource, &bounds) != 0) _exit(126);
  bounds.rlim_cur = limit;
  if (setrlimit(resource, &bounds) != 0) _exit(126);
}

}  // namespace

RunResult run_binary(const fs::path& home, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) {
  return run_child(DORVANEX_BINARY, {}, home, args, extra_env, nullptr, 0, 0);
}

RunResult run_binary_with_limit(const fs::path& home, const std::vector<std::string>& args,
                                int resource, rlim_t limit) {
  return run_child(DORVANEX_BINARY, {}, home, args, {}, set_limit, resource, limit);
}

// The "0" goes before the program's arguments on the child's command line, but collect is given
// `args` alone and still finds the outfile first.
RunResult run_plain_walk_with_limit(const fs::path& home, const std::vector<std::string>& args,
                                    int resource, rlim_t limit) {
  return run_child(WITH_THREADS_BINARY, {"0"}, home, args, {}, set_limit, resource, limit);
}

// Returns while the child may still be running; the caller keeps `output_fd` and has to pass the
// pid to wait_binary, which reaps it.
pid_t start_binary(const fs::path& home, const std::vector<std::string>& args, int output_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(home.c_str()) != 0) _exit(127);
    dup2(output_fd, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(DORVANEX_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execve(DORVANEX_BINARY, argv.data(), environ);
    _exit(127);
  }
  return pid;
}

int wait_binary(pid_t pid) {
  int wait_status = 0;
  // -1 means no status was had, for example on a second wait for the same pid; it cannot be
  // mistaken for an exit status, which is 0 or more.
  if (waitpid(pid, &wait_status, 0) != pid) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
#endif

FakeFactsDisk::FakeFactsDisk(std::map<std::string, host::FileFacts> facts)
    : facts_(facts.begin(), facts.end()) {}

host::LookUp FakeFactsDisk::look_up(std::string_view name, host::FileFacts& facts) {
  // Asked first, so a name that has facts and is also set to fail reports failure. `facts` is
  // written just for a name that is found.
  if (failing_.find(name) != failing_.end()) return host::LookUp::failed;
  auto found = facts_.find(name);
  if (found == facts_.end()) return host::LookUp::absent;
  facts = found->second;
  return host::LookUp::found;
}

host::FileFacts facts(std::int64_t size, int month, int day, int year) {
  return {size, {month, day, year}};
}

// Binary mode keeps CR LF as stored. A file that cannot be opened reads as empty, so a caller that
// must tell the two apart checks for the file first, as collect does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects bare "\n" line ends; text that already has "\r\n" would come out with two CRs.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string header(std::string_view board_name) {
  // Centres the title by half the name's length: "Small" has 5 characters, so 25 - 2 gives 23
  // spaces. The cast lets the result go below zero for names of 52 characters or more, which the
  // next line turns into no padding.
  int pad = 25 - static_cast<int>(board_name.size() / 2);
  return "\n" + std::string(pad > 0 ? pad : 0, ' ') + "Program listing for " +
         std::string(board_name) + ".\n\n";
}

// Centres the name in 72 columns: "Area 8" has 6 characters and gets 36 - 3 = 33 spaces. The
// subtraction is unsigned, so the name may have at most 73 characters.
std::string banner(std::string_view area_name) {
  std::string dashes(72, '-');
  return dashes + "\n" + std::string(36 - area_name.size() / 2, ' ') + std::string(area_name) +
         "\n" + dashes + "\n";
}

std::string summary(long long files, long long bytes) {
  char line[100];
  // Two columns of 36, the first flush left and the second flush right, make a line as wide as the
  // 72 dashes. Even a 20-character number leaves both labels within their columns, so the buffer
  // holds the line.
  std::snprintf(line, sizeof line, "\n%-36s%36s\n", ("Files: " + std::to_string(files)).c_str(),
                ("Bytes: " + std::to_string(bytes)).c_str());
  return line;
}

FixedDateDisk::FixedDateDisk() : FakeFactsDisk({}) {}
host::LookUp FixedDateDisk::look_up(std::string_view name, host::FileFacts& facts) {
  host::LookUp found = real().look_up(name, facts);
  // The size stays the real one; a fixed date lets a test write down the expected listing whatever
  // day its files were made.
  if (found == host::LookUp::found) facts.date = {1, 2, 2003};
  return found;
}

// The last line has no newline after it, so a comparison with the end of a listing must not expect
// one.
std::string closing_text(long long total_files, long long total_bytes) {
  char line[160];
  std::string files = "Total files: " + std::to_string(total_files);
  std::string bytes = "Total bytes: " + std::to_string(total_bytes);
  std::snprintf(line, sizeof line, "%-36s%36s\n", files.c_str(), bytes.c_str());
  std::string dashes(72, '-');
  return "\n" + dashes + "\n" + line + dashes + "\n" +
         "               This file list created with DORVANEX v1.2";
}

// Delivers `left_` bytes and then fails: with 10 left, reads of 4 give 4, 4 and 2, and the next
// returns false with `got` at 0. If the file holds exactly that many bytes, the read that would
// have met its end fails instead.
bool FailingBoardFile::read(unsigned char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (left_ == 0) return false;
  if (!real_->read(buffer, std::min(size, left_), got)) return false;
  // Counts what was delivered, not what was asked for, so a short read does not bring the failure
  // forward.
  left_ -= got;
  return true;
}

}  // namespace testing_support
