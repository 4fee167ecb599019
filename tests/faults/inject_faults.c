/* Preloaded into the real binary by the tests, to make the calls fail that
 * the kernel cannot be made to fail on demand. Each fault is chosen by an
 * environment variable; without one every call goes through unchanged.
 *
 *   INJECT_FLOCK=ENOLCK        flock() fails so, as on a file system that
 *                              keeps no locks (NFS without a lock daemon);
 *                              EWOULDBLOCK, as where another run holds
 *                              the lock
 *   INJECT_FLOCK_DELAY_US=N    flock() first sleeps N microseconds, as a
 *                              run that another outran
 *   INJECT_WRITE_EIO_AFTER=N   write() and pwrite() to any descriptor
 *                              above 2 fail with EIO once N bytes have
 *                              gone through
 *   INJECT_WRITE_DELAY_US=N    write() to any descriptor above 2 first
 *                              sleeps N microseconds, as to a slow disk
 *   INJECT_FSYNC=EIO           fsync() fails so
 *   INJECT_RENAME=EIO|EBUSY|EXDEV  rename() fails so
 *   INJECT_RENAMEAT2=EINVAL    renameat2() fails so, as on a file system
 *                              that cannot rename without replacing
 *   INJECT_FCHMOD=EPERM        fchmod() fails so
 *   INJECT_FCHOWN=EPERM        fchown() fails so
 *   INJECT_FSETXATTR=EPERM     fsetxattr() fails so
 *   INJECT_FALLOCATE=EOPNOTSUPP  fallocate() fails so, as on a file
 *                              system that cannot set room aside
 *   INJECT_CLOSE_AFTER_RENAME=EIO  close() fails so once a rename was made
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
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static int error_named(const char* variable) {
  const char* value = getenv(variable);
  if (!value) return 0;
  if (strcmp(value, "ENOLCK") == 0) return ENOLCK;
  if (strcmp(value, "EIO") == 0) return EIO;
  if (strcmp(value, "EBUSY") == 0) return EBUSY;
  if (strcmp(value, "EPERM") == 0) return EPERM;
  if (strcmp(value, "EXDEV") == 0) return EXDEV;
  if (strcmp(value, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
  if (strcmp(value, "EWOULDBLOCK") == 0) return EWOULDBLOCK;
  if (strcmp(value, "EINVAL") == 0) return EINVAL;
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
  const char* delay = getenv("INJECT_FLOCK_DELAY_US");
  if (delay) {
    long us = atol(delay);
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}

static long long passed;

/* How much of `size` may go through before the writes fail; -1 when none
 * may, with errno set. */
static ssize_t allowed(int fd, size_t size) {
  const char* after = getenv("INJECT_WRITE_EIO_AFTER");
  if (!after || fd <= 2) return (ssize_t)size;
  long long limit = atoll(after);
  if (passed >= limit) {
    errno = EIO;
    return -1;
  }
  if ((long long)size > limit - passed) size = (size_t)(limit - passed);
  return (ssize_t)size;
}

static ssize_t written(ssize_t put) {
  if (put > 0) passed += put;
  return put;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  ssize_t may = allowed(fd, size);
  if (may < 0) return -1;
  return written(real(fd, bytes, (size_t)may, at));
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t at) {
  return pwrite(fd, bytes, size, at);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  static long calls;
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd > 2) stop_at("INJECT_STOP_AT_WRITE", &calls);
  const char* delay = getenv("INJECT_WRITE_DELAY_US");
  if (delay && fd > 2) {
    long us = atol(delay);
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  ssize_t may = allowed(fd, size);
  if (may < 0) return -1;
  return written(real(fd, bytes, (size_t)may));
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

static int renamed;

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  int error = error_named("INJECT_RENAME");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int result = real(from, to);
  if (result == 0) renamed = 1;
  return result;
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  int error = error_named("INJECT_RENAMEAT2");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real)
    real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  int result = real(from_fd, from, to_fd, to, flags);
  if (result == 0) renamed = 1;
  return result;
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int result = real(fd);
  int error = error_named("INJECT_CLOSE_AFTER_RENAME");
  if (error && renamed && fd > 2) {
    errno = error;
    return -1;
  }
  return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
  static int (*real)(int, uid_t, gid_t);
  int error = error_named("INJECT_FCHOWN");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
  return real(fd, owner, group);
}

int fallocate(int fd, int mode, off_t at, off_t size) {
  static int (*real)(int, int, off_t, off_t);
  int error = error_named("INJECT_FALLOCATE");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real) real = (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, "fallocate");
  return real(fd, mode, at, size);
}

int fallocate64(int fd, int mode, off_t at, off_t size) {
  return fallocate(fd, mode, at, size);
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

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static int (*real)(int, const char*, const void*, size_t, int);
  int error = error_named("INJECT_FSETXATTR");
  if (error) {
    errno = error;
    return -1;
  }
  if (!real)
    real = (int (*)(int, const char*, const void*, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
  return real(fd, name, value, size, flags);
}
