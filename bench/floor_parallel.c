/* The least work any correct listing program must do on several CPUs, as
 * a lower bound for the benchmark: THREADS threads (8 by default) each take
 * the next area of FILEAREA.BBS, find its directory as the program does
 * (a rooted path under the current directory, then its parent and so on;
 * every component matched ignoring case), read that directory once (as a
 * program that matches names ignoring case must for any name it misses),
 * read its list file in large blocks, and make one statx per listed name
 * that the directory holds, in its spelling on disk. No listing, no
 * privileges, no dates. An area whose directory or list file is not found
 * ends it with status 1, as does a board on which no listed file is found:
 * a floor of nothing would say nothing.
 *
 * With --job LISTING it also does what every run must do with the
 * listing: as many bytes as LISTING holds written beside it in 256 KiB
 * pieces, while the threads scan, then fsync and a rename over LISTING.
 *
 *   floor_parallel [THREADS] [--job LISTING] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor_common.h"

enum { MOST_AREAS = 65536, MOST_THREADS = 256, MOST_COMPONENTS = 32, WRITE_PIECE = 256 << 10 };

static unsigned char* areas;
static size_t area_count;
static atomic_size_t next_area;
static atomic_size_t files_found;
static atomic_int failed;

static unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

static int compare_folded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = fold((unsigned char)*a), y = fold((unsigned char)*b);
    if (x != y || x == 0) return x - y;
  }
}

static uint32_t folded_hash(const char* name) {
  uint32_t h = 2166136261u;
  for (; *name; ++name) h = (h ^ fold((unsigned char)*name)) * 16777619u;
  return h;
}

/* A directory's names, read once, found ignoring case: the exact spelling
 * wins, else the first match in byte order, as the program takes them. */
struct Names {
  char* text;
  size_t text_size, text_used;
  size_t* slots; /* offset + 1 into text; 0: empty */
  size_t slot_count, used;
};

static void add_name(struct Names* names, const char* name) {
  size_t length = strlen(name) + 1;
  if (names->text_used + length > names->text_size) {
    names->text_size = 2 * (names->text_size + length);
    names->text = realloc(names->text, names->text_size);
  }
  if (2 * (names->used + 1) > names->slot_count) {
    size_t count = names->slot_count ? 2 * names->slot_count : 4096;
    size_t* slots = calloc(count, sizeof *slots);
    for (size_t i = 0; i < names->slot_count; ++i) {
      if (!names->slots[i]) continue;
      size_t at = folded_hash(names->text + names->slots[i] - 1) & (count - 1);
      while (slots[at]) at = (at + 1) & (count - 1);
      slots[at] = names->slots[i];
    }
    free(names->slots);
    names->slots = slots;
    names->slot_count = count;
  }
  if (!names->text || !names->slots) abort();
  memcpy(names->text + names->text_used, name, length);
  size_t at = folded_hash(name) & (names->slot_count - 1);
  while (names->slots[at]) at = (at + 1) & (names->slot_count - 1);
  names->slots[at] = names->text_used + 1;
  names->text_used += length;
  ++names->used;
}

static const char* find_name(const struct Names* names, const char* name) {
  const char* best = NULL;
  if (!names->slot_count) return NULL;
  size_t at = folded_hash(name) & (names->slot_count - 1);
  for (; names->slots[at]; at = (at + 1) & (names->slot_count - 1)) {
    const char* there = names->text + names->slots[at] - 1;
    if (compare_folded(there, name) != 0) continue;
    if (strcmp(there, name) == 0) return there;
    if (!best || strcmp(there, best) < 0) best = there;
  }
  return best;
}

static int read_directory_once(int directory_fd, struct Names* names) {
  names->text_used = 0;
  names->used = 0;
  if (names->slots) memset(names->slots, 0, names->slot_count * sizeof *names->slots);
  int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return -1;
  }
  struct dirent* entry;
  while ((entry = readdir(directory))) add_name(names, entry->d_name);
  closedir(directory);
  return 0;
}

/* A component of a path, in the directory, as spelled on disk. */
static int find_component(int directory_fd, const char* name, char* match) {
  struct stat st;
  if (fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    strcpy(match, name);
    return 0;
  }
  int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  DIR* directory = fd < 0 ? NULL : fdopendir(fd);
  if (!directory) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int found = -1;
  struct dirent* entry;
  while ((entry = readdir(directory))) {
    if (compare_folded(entry->d_name, name) != 0) continue;
    if (found == 0 && strcmp(entry->d_name, match) >= 0) continue;
    strcpy(match, entry->d_name);
    found = 0;
  }
  closedir(directory);
  return found;
}

/* The directory the components lead to from `base_fd`, or -1. */
static int walk(int base_fd, char components[][PATH_WIDTH + 1], int count) {
  int current = openat(base_fd, ".", O_RDONLY | O_DIRECTORY);
  for (int i = 0; current >= 0 && i < count; ++i) {
    char match[256];
    int next = -1;
    if (find_component(current, components[i], match) == 0) {
      next = openat(current, match, O_RDONLY | O_DIRECTORY);
    }
    close(current);
    current = next;
  }
  return current;
}

/* The area's directory as the program finds it: C:\FILES\AREA0001 under
 * the current directory, then under its parent, and so on up to "/". */
static int open_area_directory(const unsigned char* area) {
  char stored[PATH_WIDTH + 1];
  memcpy(stored, area + PATH_AT, PATH_WIDTH);
  stored[PATH_WIDTH] = '\0';
  const char* p = stored;
  int rooted = 0;
  if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    p += 2;
    rooted = 1;
  }
  if (*p == '\\' || *p == '/') rooted = 1;
  char components[MOST_COMPONENTS][PATH_WIDTH + 1];
  int count = 0;
  while (*p && count < MOST_COMPONENTS) {
    while (*p == '\\' || *p == '/') ++p;
    size_t n = 0;
    while (*p && *p != '\\' && *p != '/') components[count][n++] = *p++;
    components[count][n] = '\0';
    if (n > 0) ++count;
  }
  if (!rooted) return walk(AT_FDCWD, components, count);
  int base = open(".", O_RDONLY | O_DIRECTORY);
  while (base >= 0) {
    int directory = walk(base, components, count);
    if (directory >= 0) {
      close(base);
      return directory;
    }
    int parent = openat(base, "..", O_RDONLY | O_DIRECTORY);
    struct stat a, b;
    int top = parent < 0 || fstat(parent, &a) != 0 || fstat(base, &b) != 0 ||
              (a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    close(base);
    base = parent;
    if (top) break;
  }
  if (base >= 0) close(base);
  return -1;
}

static void stat_entries(int directory_fd, int list_fd, const struct Names* names,
                         unsigned char* block, size_t size) {
  struct statx sx;
  char name[NAME_WIDTH + 1];
  size_t got, found = 0;
  while ((got = read_all(list_fd, block, size)) >= ENTRY_SIZE) {
    for (size_t at = 0; at + ENTRY_SIZE <= got; at += ENTRY_SIZE) {
      memcpy(name, block + at, NAME_WIDTH);
      name[NAME_WIDTH] = '\0';
      const char* spelling = find_name(names, name);
      if (!spelling) continue;
      if (statx(directory_fd, spelling, AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) == 0) {
        ++found;
      }
    }
  }
  atomic_fetch_add(&files_found, found);
}

static void fail(size_t area, const char* what) {
  fprintf(stderr, "floor_parallel: area %zu: %s not found\n", area + 1, what);
  atomic_store(&failed, 1);
}

static void* take_areas(void* unused) {
  (void)unused;
  size_t size = ENTRY_SIZE * 341;
  unsigned char* block = malloc(size);
  struct Names names = {0};
  if (!block) abort();
  for (;;) {
    size_t area = atomic_fetch_add(&next_area, 1);
    if (area >= area_count) break;
    int directory_fd = open_area_directory(areas + area * AREA_SIZE);
    if (directory_fd < 0) {
      fail(area, "its directory");
      continue;
    }
    const char* list_name = NULL;
    if (read_directory_once(directory_fd, &names) == 0)
      list_name = find_name(&names, "KESTRANO.BBS");
    int list_fd = list_name ? openat(directory_fd, list_name, O_RDONLY) : -1;
    if (list_fd >= 0) {
      stat_entries(directory_fd, list_fd, &names, block, size);
      close(list_fd);
    } else {
      fail(area, "its list file");
    }
    close(directory_fd);
  }
  free(names.text);
  free(names.slots);
  free(block);
  return NULL;
}

/* The listing's bytes, written beside it and renamed over it. */
static int write_job(const char* listing) {
  struct stat st;
  if (stat(listing, &st) != 0) {
    fprintf(stderr, "floor_parallel: no listing %s to write over\n", listing);
    return -1;
  }
  size_t length = strlen(listing);
  char* beside = malloc(length + 8);
  static char piece[WRITE_PIECE];
  if (!beside) return -1;
  memcpy(beside, listing, length);
  strcpy(beside + length, ".floor");
  memset(piece, ' ', sizeof piece);
  int fd = open(beside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int ok = fd >= 0;
  for (off_t left = st.st_size; ok && left > 0;) {
    size_t n = left < WRITE_PIECE ? (size_t)left : WRITE_PIECE;
    ok = write(fd, piece, n) == (ssize_t)n;
    left -= (off_t)n;
  }
  ok = ok && fsync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && rename(beside, listing) == 0;
  if (!ok) perror("floor_parallel: writing the listing");
  free(beside);
  return ok ? 0 : -1;
}

int main(int argc, char* argv[]) {
  int threads = 8;
  const char* listing = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--job") == 0 && i + 1 < argc) {
      listing = argv[++i];
    } else {
      threads = atoi(argv[i]);
    }
  }
  if (threads < 1 || threads > MOST_THREADS) return 2;
  areas = malloc((size_t)AREA_SIZE * MOST_AREAS);
  struct Names home = {0};
  const char* area_file = NULL;
  if (read_directory_once(AT_FDCWD, &home) == 0) area_file = find_name(&home, "FILEAREA.BBS");
  int area_fd = area_file ? open(area_file, O_RDONLY) : -1;
  if (!areas || area_fd < 0) {
    fprintf(stderr, "floor_parallel: no FILEAREA.BBS here\n");
    return 1;
  }
  area_count = read_all(area_fd, areas, (size_t)AREA_SIZE * MOST_AREAS) / AREA_SIZE;
  close(area_fd);
  pthread_t started[MOST_THREADS];
  for (int i = 0; i < threads; ++i) pthread_create(&started[i], NULL, take_areas, NULL);
  int written = listing ? write_job(listing) : 0;
  for (int i = 0; i < threads; ++i) pthread_join(started[i], NULL);
  free(areas);
  if (atomic_load(&files_found) == 0) {
    fprintf(stderr, "floor_parallel: no listed file found\n");
    return 1;
  }
  return atomic_load(&failed) || written != 0 ? 1 : 0;
}
