// hold_file PATH MILLISECONDS: holds the existing file PATH open without
// sharing it, as board software does while it writes its files, for that
// long, then lets it go. For the Windows tests of files held by another
// program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 3) return 2;
  // The test that started this probes the file until it is held, and a
  // probe's open for that moment stands in the way: tried again a while.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < 1000 && file == INVALID_HANDLE_VALUE; ++tries) {
    file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) return 1;
    if (file == INVALID_HANDLE_VALUE) Sleep(5);
  }
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
