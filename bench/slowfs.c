/* slowfs [-d MICROSECONDS] SOURCE MOUNTPOINT: a FUSE passthrough file
 * system that answers every look-up and attribute request only after the
 * given delay (200 microseconds by default), as a network share would. It
 * lets the kernel cache neither entries nor attributes, so every stat of a
 * name is a request (a look-up, then an attribute request). Directory
 * listings and file contents pass through at once. It runs in the
 * foreground, answering requests on many threads at once, until it is
 * unmounted (fusermount3 -u MOUNTPOINT).
 *
 * For the benchmark only (bench/run): it serves a generated board, read
 * only. */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int source_fd = -1;
static long delay_us = 200;

/* "/a/b" as a path relative to the source directory. */
static const char* relative(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static void wait_as_a_share_would(void) {
  struct timespec delay = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* config) {
  (void)conn;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  return NULL;
}

/* The high-level interface answers a look-up through getattr as well. */
static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* file) {
  wait_as_a_share_would();
  int result = file ? fstat((int)file->fh, st)
                    : fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
  return result == 0 ? 0 : -errno;
}

static int slow_readlink(const char* path, char* buffer, size_t size) {
  ssize_t length = readlinkat(source_fd, relative(path), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

static int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -errno;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (fill(buffer, entry->d_name, NULL, 0, 0)) break;
  }
  closedir(dir);
  return 0;
}

static int slow_open(const char* path, struct fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = openat(source_fd, relative(path), file->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  return 0;
}

static int slow_read(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* file) {
  (void)path;
  ssize_t got = pread((int)file->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int slow_release(const char* path, struct fuse_file_info* file) {
  (void)path;
  close((int)file->fh);
  return 0;
}

static const struct fuse_operations operations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .readdir = slow_readdir,
    .open = slow_open,
    .read = slow_read,
    .release = slow_release,
};

int main(int argc, char* argv[]) {
  int at = 1;
  if (at + 1 < argc && strcmp(argv[at], "-d") == 0) {
    delay_us = atol(argv[at + 1]);
    at += 2;
  }
  if (argc - at != 2 || delay_us < 0) {
    fprintf(stderr, "usage: slowfs [-d MICROSECONDS] SOURCE MOUNTPOINT\n");
    return 2;
  }
  source_fd = open(argv[at], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[at]);
    return 1;
  }
  char* fuse_argv[] = {argv[0], "-f", "-o", "ro,max_threads=128,max_idle_threads=128",
                       argv[at + 1], NULL};
  return fuse_main(5, fuse_argv, &operations, NULL);
}
