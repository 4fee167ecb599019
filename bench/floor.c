/* The least work any correct listing program must do, as a lower bound for
 * the benchmark: read FILEAREA.BBS and every area's list file in large
 * blocks, and for each listed name one statx in its area directory. No
 * output, no privileges, no case-insensitive matching: run it from the home
 * directory of a board whose names are spelled on disk as listed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_common.h"

static unsigned char block[ENTRY_SIZE * 341];

/* C:\FILES\AREA0001 becomes FILES/AREA0001/KESTRANO.BBS. */
static void host_list_path(const unsigned char* area, char* path) {
  host_area_path(area, path);
  strcat(path, "/KESTRANO.BBS");
}

static void stat_entries(int directory_fd, int list_fd) {
  struct statx sx;
  char name[NAME_WIDTH + 1];
  size_t got;
  while ((got = read_all(list_fd, block, sizeof block)) >= ENTRY_SIZE) {
    for (size_t at = 0; at + ENTRY_SIZE <= got; at += ENTRY_SIZE) {
      memcpy(name, block + at, NAME_WIDTH);
      name[NAME_WIDTH] = '\0';
      statx(directory_fd, name, AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx);
    }
  }
}

int main(void) {
  static unsigned char areas[AREA_SIZE * 4096];
  int area_fd = open("FILEAREA.BBS", O_RDONLY);
  if (area_fd < 0) return 1;
  size_t area_bytes;
  while ((area_bytes = read_all(area_fd, areas, sizeof areas)) >= AREA_SIZE) {
    for (size_t at = 0; at + AREA_SIZE <= area_bytes; at += AREA_SIZE) {
      char path[PATH_WIDTH + 16];
      host_list_path(areas + at, path);
      int list_fd = open(path, O_RDONLY);
      if (list_fd < 0) continue;
      *strrchr(path, '/') = '\0';
      int directory_fd = open(path, O_RDONLY | O_DIRECTORY);
      if (directory_fd >= 0) {
        stat_entries(directory_fd, list_fd);
        close(directory_fd);
      }
      close(list_fd);
    }
  }
  close(area_fd);
  return 0;
}
