/* Preloaded into the real binary by the tests, to make the calls fail that
 * the kernel cannot be made to fail on demand. Each fault is chosen by an
 * environment variable; without one every call goes through unchanged.
 *
 *   INJECT_FLOCK=ENOLCK        flock() fails so, as on a file system that
 *                              keeps no locks (NFS without a lock daemon)
 *   INJECT_WRITE_EIO_AFTER=N   write() to any descriptor above 2 fails
 *                              with EIO once N bytes have gone through
 *   INJECT_WRITE_DELAY_US=N    write() to any descriptor above 2 first
 *                              sleeps N microseconds, as to a slow disk
 *   INJECT_FSYNC=EIO           fsync() fails so
 *   INJECT_RENAME=EIO|EBUSY    rename() fails so
 *   INJECT_FCHMOD=EPERM        fchmod() fails so
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int error_named(const char* variable) {
  const char* value = getenv(variable);
  if (!value) return 0;
  if (strcmp(value, "ENOLCK") == 0) return ENOLCK;
  if (strcmp(value, "EIO") == 0) return EIO;
  if (strcmp(value, "EBUSY") == 0) return EBUSY;
  if (strcmp(value, "EPERM") == 0) return EPERM;
  return EIO;
}

int flock(int fd, int operation) {
  static int (*real)(int, int);
  int error = error_named("INJECT_FLOCK");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  static long long passed;
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* delay = getenv("INJECT_WRITE_DELAY_US");
  if (delay && fd > 2) {
    long us = atol(delay);
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  const char* after = getenv("INJECT_WRITE_EIO_AFTER");
  if (after && fd > 2) {
    long long limit = atoll(after);
    if (passed >= limit) {
      errno = EIO;
      return -1;
    }
    if ((long long)size > limit - passed) size = (size_t)(limit - passed);
    ssize_t put = real(fd, bytes, size);
    if (put > 0) passed += put;
    return put;
  }
  return real(fd, bytes, size);
}

int fsync(int fd) {
  static int (*real)(int);
  int error = error_named("INJECT_FSYNC");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  int error = error_named("INJECT_RENAME");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int fchmod(int fd, mode_t mode) {
  static int (*real)(int, mode_t);
  int error = error_named("INJECT_FCHMOD");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  return real(fd, mode);
}
