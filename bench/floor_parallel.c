/* The least work any correct listing program must do on several CPUs, as
 * a lower bound for the benchmark: THREADS threads (8 by default) each take
 * the next area of FILEAREA.BBS, read its directory once (as a program that
 * matches names ignoring case must for any name it misses), read its list
 * file in large blocks, and make one statx per listed name in the area
 * directory. No listing, no privileges, no dates: run it from the home
 * directory of a board whose names are spelled on disk as listed.
 *
 *   floor_parallel [THREADS] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_common.h"

enum { MOST_AREAS = 65536, MOST_THREADS = 256 };

static unsigned char* areas;
static size_t area_count;
static atomic_size_t next_area;

static void read_directory_once(int directory_fd) {
  int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return;
  }
  while (readdir(directory)) {
  }
  closedir(directory);
}

static void stat_entries(int directory_fd, int list_fd, unsigned char* block, size_t size) {
  struct statx sx;
  char name[NAME_WIDTH + 1];
  size_t got;
  while ((got = read_all(list_fd, block, size)) >= ENTRY_SIZE) {
    for (size_t at = 0; at + ENTRY_SIZE <= got; at += ENTRY_SIZE) {
      memcpy(name, block + at, NAME_WIDTH);
      name[NAME_WIDTH] = '\0';
      statx(directory_fd, name, AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx);
    }
  }
}

static void* take_areas(void* unused) {
  (void)unused;
  size_t size = ENTRY_SIZE * 341;
  unsigned char* block = malloc(size);
  if (!block) return NULL;
  for (;;) {
    size_t area = atomic_fetch_add(&next_area, 1);
    if (area >= area_count) break;
    char path[PATH_WIDTH + 1];
    host_area_path(areas + area * AREA_SIZE, path);
    int directory_fd = open(path, O_RDONLY | O_DIRECTORY);
    if (directory_fd < 0) continue;
    read_directory_once(directory_fd);
    int list_fd = openat(directory_fd, "KESTRANO.BBS", O_RDONLY);
    if (list_fd >= 0) {
      stat_entries(directory_fd, list_fd, block, size);
      close(list_fd);
    }
    close(directory_fd);
  }
  free(block);
  return NULL;
}

int main(int argc, char* argv[]) {
  int threads = argc > 1 ? atoi(argv[1]) : 8;
  if (threads < 1 || threads > MOST_THREADS) return 2;
  areas = malloc((size_t)AREA_SIZE * MOST_AREAS);
  int area_fd = open("FILEAREA.BBS", O_RDONLY);
  if (!areas || area_fd < 0) return 1;
  area_count = read_all(area_fd, areas, (size_t)AREA_SIZE * MOST_AREAS) / AREA_SIZE;
  close(area_fd);
  pthread_t started[MOST_THREADS];
  for (int i = 0; i < threads; ++i) pthread_create(&started[i], NULL, take_areas, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(started[i], NULL);
  free(areas);
  return 0;
}
