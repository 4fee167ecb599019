/* What both floors share: reading a board file whole and the host path of
 * an area as the board stores it, the way the program maps the simplest
 * boards (no case to match, no rooted search beyond the home). */
#ifndef DORVANEX_BENCH_FLOOR_COMMON_H
#define DORVANEX_BENCH_FLOOR_COMMON_H

#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { AREA_SIZE = 169, PATH_AT = 43, PATH_WIDTH = 61, ENTRY_SIZE = 384, NAME_WIDTH = 18 };

static inline size_t read_all(int fd, unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  return got;
}

/* C:\FILES\AREA0001 becomes FILES/AREA0001. */
static inline void host_area_path(const unsigned char* area, char* path) {
  char stored[PATH_WIDTH + 1];
  memcpy(stored, area + PATH_AT, PATH_WIDTH);
  stored[PATH_WIDTH] = '\0';
  const char* p = stored;
  if (p[0] && p[1] == ':') p += 2;
  while (*p == '\\' || *p == '/') ++p;
  size_t n = 0;
  for (; *p; ++p) path[n++] = *p == '\\' ? '/' : *p;
  path[n] = '\0';
}

#endif
