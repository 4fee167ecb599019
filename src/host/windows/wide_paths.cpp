#include "host/windows/wide_paths.h"

#include "host/windows/windows_api.h"

#include <climits>
#include <cwchar>

// The C runtime's own split of the wide command line, the one its narrow
// arguments were made from; the runtime is loaded anyway, while the shell's
// CommandLineToArgvW would load a library more at every start.
extern "C" {
struct WideStartupInfo {
  int new_mode;
};
int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment, int expand_wildcards,
                   WideStartupInfo* startup);
}

namespace host::windows {
namespace {

// False when a byte is no character of the code page (a DBCS lead byte
// without its trail) or the text holds a NUL, which would cut it short.
bool widened(std::string_view bytes, UINT code_page, std::wstring& wide) {
  wide.clear();
  if (bytes.empty() || bytes.size() > INT_MAX || bytes.find('\0') != std::string_view::npos) {
    return false;
  }
  int size = static_cast<int>(bytes.size());
  int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (length <= 0) return false;
  wide.resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                             length) == length;
}

std::string narrowed(const std::wstring& wide, UINT code_page) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  int size = static_cast<int>(wide.size());
  int length = WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The full form of `path` when it reaches MAX_PATH, else empty: a shorter
// one is not needed, and is found in a buffer on the stack.
std::wstring full_path_if_long(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
  if (length < MAX_PATH) return {};  // short, or no full form at all
  std::wstring full(length, L'\0');
  for (;;) {
    length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// The program's first argument as typed, and as the C runtime gave it.
struct OutfileArgument {
  std::wstring wide;
  std::string narrow;
};

OutfileArgument outfile_argument() {
  OutfileArgument argument;
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  WideStartupInfo startup{0};
  if (__wgetmainargs(&count, &arguments, &environment, 0, &startup) < 0 || !arguments) {
    return argument;
  }
  if (count >= 2 && arguments[1]) {
    argument.wide = arguments[1];
    argument.narrow = narrowed(argument.wide, CP_ACP);
  }
  return argument;
}

}  // namespace

void spell(std::string_view bytes, Spellings& spellings) {
  spellings.count = 0;
  if (widened(bytes, CP_OEMCP, spellings.spelling[0])) spellings.count = 1;
  std::wstring& ansi = spellings.spelling[spellings.count];
  if (widened(bytes, CP_ACP, ansi) && (spellings.count == 0 || ansi != spellings.spelling[0])) {
    ++spellings.count;
  }
}

Spellings spellings_of(std::string_view bytes) {
  Spellings spellings;
  spell(bytes, spellings);
  return spellings;
}

void make_api_path(std::wstring& path) {
  bool drive_absolute =
      path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  if (drive_absolute && path.size() < MAX_PATH) return;  // its full form is no longer
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return;
  std::wstring full = full_path_if_long(path);
  if (full.empty()) return;
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
    path = std::move(full);
  } else if (starts_with(full, L"\\\\")) {
    path = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    path = L"\\\\?\\" + full;
  }
}

std::wstring api_path(const std::wstring& path) {
  std::wstring converted = path;
  make_api_path(converted);
  return converted;
}

std::wstring outfile_api_path(std::string_view name) {
  static const OutfileArgument argument = outfile_argument();
  if (!argument.wide.empty() && name == argument.narrow) return api_path(argument.wide);
  std::wstring wide;
  if (!widened(name, CP_ACP, wide)) return {};
  return api_path(wide);
}

}  // namespace host::windows
