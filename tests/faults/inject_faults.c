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
 *
 * Two gates stop the whole process (SIGSTOP) at a chosen call, before it
 * is made, so that a test can send a signal at that very point and then
 * let the process go on (SIGCONT):
 *
 *   INJECT_STOP_AT_OPENAT=N    at the Nth openat() of the program
 *   INJECT_STOP_AT_WRITE=N     at the Nth write() to a descriptor above 2
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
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

/* Counts the calls of one kind, on any thread; the one the variable names
 * stops the process. */
static void stop_at(const char* variable, long* calls) {
  long call = __atomic_add_fetch(calls, 1, __ATOMIC_RELAXED);
  const char* at = getenv(variable);
  if (at && call == atol(at)) raise(SIGSTOP);
}

int openat(int directory_fd, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...);
  static long calls;
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  stop_at("INJECT_STOP_AT_OPENAT", &calls);
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(directory_fd, path, flags, mode);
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
  static long calls;
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd > 2) stop_at("INJECT_STOP_AT_WRITE", &calls);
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
