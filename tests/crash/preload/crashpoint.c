/* A crash at a chosen durable step, for the crash-consistency tests.
 *
 * Preloaded into a process (LD_PRELOAD), this library counts the calls that change files or
 * make them durable and kills the process with SIGKILL at the N-th one, before the call is made
 * or right after it returned. Nothing else changes: without FW_CRASH_AT every call is only
 * passed on (and counted).
 *
 *   FW_CRASH_CALLS   comma-separated kinds to count (default: all of them):
 *                      write    write, pwrite, pwrite64, writev, pwritev, pwritev64, pwritev2,
 *                               ftruncate (regular files only)
 *                      fsync    fsync, fdatasync
 *                      rename   rename, renameat, renameat2
 *                      unlink   unlink, unlinkat
 *                      link     link, linkat (a second name for a file)
 *                      mkdir    mkdir, mkdirat
 *   FW_CRASH_PATHS   colon-separated path prefixes: a call counts only when a path it touches
 *                    (the file behind the descriptor, or either name of a rename) starts with
 *                    one of them. Unset: every path.
 *   FW_CRASH_IGNORE  colon-separated texts: a path that contains one of them never counts (for
 *                    instance "-shm", SQLite's shared-memory index, which is rebuilt on open).
 *   FW_CRASH_AT      N, counted from 1 over all threads; unset or 0: never kill.
 *   FW_CRASH_WHEN    "before" (default) or "after" the N-th call; or "stall": the thread that makes
 *                    the N-th call stops in it for good, as on a disk that no longer answers,
 *                    and the process goes on.
 *   FW_CRASH_ARM     a file: calls are counted only while it exists (unset: always).
 *   FW_CRASH_REPORT  a file: at the kill one line "crash N WHEN KIND PATH" is appended; at a
 *                    normal exit, "calls TOTAL".
 *   FW_CRASH_TRACE   "1": every counted call is also appended to the report, "call N KIND PATH".
 *
 * The library's own bookkeeping goes through raw system calls, so it never counts itself.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { K_WRITE = 1, K_FSYNC = 2, K_RENAME = 4, K_UNLINK = 8, K_MKDIR = 16, K_LINK = 32 };

#define MAX_PREFIXES 8

static int g_kinds = K_WRITE | K_FSYNC | K_RENAME | K_UNLINK | K_MKDIR | K_LINK;
static char g_prefix_buf[4096];
static const char* g_prefixes[MAX_PREFIXES];
static int g_prefix_count = -1; /* -1: no filter */
static char g_ignore_buf[1024];
static const char* g_ignores[MAX_PREFIXES];
static int g_ignore_count = 0;
static long g_at = 0;
static int g_after = 0;
static int g_stall = 0;
static char g_arm[PATH_MAX];
/* Calls made before the settings are read (a sanitizer's runtime starts first and may create
 * the directories of its log path) are not counted. */
static int g_ready = 0;
static int g_trace = 0;
static char g_report[PATH_MAX];
static atomic_long g_count;

static const char* kind_name(int k) {
  switch (k) {
    case K_WRITE: return "write";
    case K_FSYNC: return "fsync";
    case K_RENAME: return "rename";
    case K_UNLINK: return "unlink";
    case K_MKDIR: return "mkdir";
    case K_LINK: return "link";
  }
  return "?";
}

static void raw_append(const char* text) {
  if (!g_report[0]) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, g_report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t len = strlen(text);
  (void)syscall(SYS_write, fd, text, len);
  (void)syscall(SYS_close, fd);
}

__attribute__((constructor)) static void crashpoint_init(void) {
  const char* calls = getenv("FW_CRASH_CALLS");
  if (calls && *calls) {
    g_kinds = 0;
    char buf[256];
    strncpy(buf, calls, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    char* save = NULL;
    for (char* k = strtok_r(buf, ",", &save); k; k = strtok_r(NULL, ",", &save)) {
      if (!strcmp(k, "write")) g_kinds |= K_WRITE;
      else if (!strcmp(k, "fsync")) g_kinds |= K_FSYNC;
      else if (!strcmp(k, "rename")) g_kinds |= K_RENAME;
      else if (!strcmp(k, "unlink")) g_kinds |= K_UNLINK;
      else if (!strcmp(k, "mkdir")) g_kinds |= K_MKDIR;
      else if (!strcmp(k, "link")) g_kinds |= K_LINK;
    }
  }
  const char* paths = getenv("FW_CRASH_PATHS");
  if (paths && *paths && strlen(paths) < sizeof g_prefix_buf) {
    strcpy(g_prefix_buf, paths);
    g_prefix_count = 0;
    char* save = NULL;
    for (char* p = strtok_r(g_prefix_buf, ":", &save); p && g_prefix_count < MAX_PREFIXES;
         p = strtok_r(NULL, ":", &save))
      g_prefixes[g_prefix_count++] = p;
  }
  const char* ignore = getenv("FW_CRASH_IGNORE");
  if (ignore && *ignore && strlen(ignore) < sizeof g_ignore_buf) {
    strcpy(g_ignore_buf, ignore);
    char* save = NULL;
    for (char* p = strtok_r(g_ignore_buf, ":", &save); p && g_ignore_count < MAX_PREFIXES;
         p = strtok_r(NULL, ":", &save))
      g_ignores[g_ignore_count++] = p;
  }
  const char* at = getenv("FW_CRASH_AT");
  if (at) g_at = strtol(at, NULL, 10);
  const char* when = getenv("FW_CRASH_WHEN");
  g_after = when && strcmp(when, "after") == 0;
  g_stall = when && strcmp(when, "stall") == 0;
  const char* arm = getenv("FW_CRASH_ARM");
  if (arm && strlen(arm) < sizeof g_arm) strcpy(g_arm, arm);
  const char* trace = getenv("FW_CRASH_TRACE");
  g_trace = trace && strcmp(trace, "1") == 0;
  const char* report = getenv("FW_CRASH_REPORT");
  if (report && strlen(report) < sizeof g_report) strcpy(g_report, report);
  g_ready = 1;
}

__attribute__((destructor)) static void crashpoint_fini(void) {
  char line[64];
  snprintf(line, sizeof line, "calls %ld\n", atomic_load(&g_count));
  raw_append(line);
}

static int path_selected(const char* path) {
  if (!path) return 0;
  for (int i = 0; i < g_ignore_count; ++i)
    if (strstr(path, g_ignores[i])) return 0;
  if (g_prefix_count < 0) return 1;
  for (int i = 0; i < g_prefix_count; ++i)
    if (strncmp(path, g_prefixes[i], strlen(g_prefixes[i])) == 0) return 1;
  return 0;
}

/* The path of an open descriptor; empty when it cannot be read. */
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* The absolute form of `path` relative to `dirfd`, as far as it can be told. */
static void at_path(int dirfd, const char* path, char* out, size_t size) {
  if (!path) {
    out[0] = '\0';
    return;
  }
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) base[0] = '\0';
  } else {
    fd_path(dirfd, base, sizeof base);
  }
  snprintf(out, size, "%s/%s", base, path);
}

static int is_regular_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* Counts the call when it is selected; kills the process before it when it is the chosen one.
 * Returns 1 when the process must be killed after the call instead. */
static int crash_point(int kind, const char* path, const char* path2) {
  if (!g_ready || !(g_kinds & kind)) return 0;
  if (!path_selected(path) && !path_selected(path2)) return 0;
  if (g_arm[0] && syscall(SYS_faccessat, AT_FDCWD, g_arm, F_OK, 0) != 0) return 0;
  long n = atomic_fetch_add(&g_count, 1) + 1;
  char line[2 * PATH_MAX + 64];
  if (g_trace) {
    snprintf(line, sizeof line, "call %ld %s %s%s%s\n", n, kind_name(kind), path ? path : "", path2 ? " -> " : "",
             path2 ? path2 : "");
    raw_append(line);
  }
  if (g_at <= 0 || n != g_at) return 0;
  snprintf(line, sizeof line, "crash %ld %s %s %s%s%s\n", n, g_stall ? "stall" : g_after ? "after" : "before",
           kind_name(kind), path ? path : "", path2 ? " -> " : "", path2 ? path2 : "");
  raw_append(line);
  if (g_stall) {
    for (;;) pause();
  }
  if (g_after) return 1;
  syscall(SYS_kill, getpid(), SIGKILL);
  for (;;) pause();
}

static void die_now(void) {
  syscall(SYS_kill, getpid(), SIGKILL);
  for (;;) pause();
}

static int fd_selected(int kind, int fd, char* path, size_t size) {
  if (!(g_kinds & kind)) return 0;
  if (kind == K_WRITE && !is_regular_fd(fd)) return 0;
  fd_path(fd, path, size);
  return 1;
}

#define NEXT(name)                                                  \
  static __typeof__(&name) next_##name;                             \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* ---- write ---- */

#define FD_CALL(kind, name, call)                        \
  NEXT(name);                                            \
  char path[PATH_MAX];                                         \
  int after = 0;                                               \
  const int saved_errno = errno;                               \
  if (fd_selected(kind, fd, path, sizeof path)) after = crash_point(kind, path, NULL); \
  errno = saved_errno;                                         \
  __typeof__(call) r = call;                                   \
  if (after) die_now();                                        \
  return r

ssize_t write(int fd, const void* buf, size_t n) {
  FD_CALL(K_WRITE, write, next_write(fd, buf, n));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  FD_CALL(K_WRITE, pwrite, next_pwrite(fd, buf, n, off));
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  FD_CALL(K_WRITE, pwrite64, next_pwrite64(fd, buf, n, off));
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  FD_CALL(K_WRITE, writev, next_writev(fd, iov, cnt));
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  FD_CALL(K_WRITE, pwritev, next_pwritev(fd, iov, cnt, off));
}

ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off64_t off) {
  FD_CALL(K_WRITE, pwritev64, next_pwritev64(fd, iov, cnt, off));
}

ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags) {
  FD_CALL(K_WRITE, pwritev2, next_pwritev2(fd, iov, cnt, off, flags));
}

int ftruncate(int fd, off_t len) {
  FD_CALL(K_WRITE, ftruncate, next_ftruncate(fd, len));
}

int ftruncate64(int fd, off64_t len) {
  FD_CALL(K_WRITE, ftruncate64, next_ftruncate64(fd, len));
}

/* ---- fsync ---- */

int fsync(int fd) { FD_CALL(K_FSYNC, fsync, next_fsync(fd)); }

int fdatasync(int fd) { FD_CALL(K_FSYNC, fdatasync, next_fdatasync(fd)); }

/* ---- names ---- */

#define PATH_CALL(kind, name, p1, p2, call) \
  NEXT(name);                               \
  int after = 0;                                  \
  if (g_kinds & kind) after = crash_point(kind, p1, p2); \
  errno = saved_errno;                            \
  int r = call;                                   \
  if (after) die_now();                           \
  return r

int rename(const char* from, const char* to) {
  const int saved_errno = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(AT_FDCWD, from, a, sizeof a);
  at_path(AT_FDCWD, to, b, sizeof b);
  PATH_CALL(K_RENAME, rename, a, b, next_rename(from, to));
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  const int saved_errno = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  PATH_CALL(K_RENAME, renameat, a, b,
            next_renameat(fromfd, from, tofd, to));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  const int saved_errno = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  PATH_CALL(K_RENAME, renameat2, a, b,
            next_renameat2(fromfd, from, tofd, to, flags));
}

int unlink(const char* path) {
  const int saved_errno = errno;
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  PATH_CALL(K_UNLINK, unlink, a, NULL, next_unlink(path));
}

int unlinkat(int dirfd, const char* path, int flags) {
  const int saved_errno = errno;
  char a[PATH_MAX];
  at_path(dirfd, path, a, sizeof a);
  PATH_CALL(K_UNLINK, unlinkat, a, NULL, next_unlinkat(dirfd, path, flags));
}

int link(const char* from, const char* to) {
  const int saved_errno = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(AT_FDCWD, from, a, sizeof a);
  at_path(AT_FDCWD, to, b, sizeof b);
  PATH_CALL(K_LINK, link, a, b, next_link(from, to));
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const int saved_errno = errno;
  char a[PATH_MAX], b[PATH_MAX];
  at_path(fromfd, from, a, sizeof a);
  at_path(tofd, to, b, sizeof b);
  PATH_CALL(K_LINK, linkat, a, b, next_linkat(fromfd, from, tofd, to, flags));
}

int mkdir(const char* path, mode_t mode) {
  const int saved_errno = errno;
  char a[PATH_MAX];
  at_path(AT_FDCWD, path, a, sizeof a);
  PATH_CALL(K_MKDIR, mkdir, a, NULL, next_mkdir(path, mode));
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  const int saved_errno = errno;
  char a[PATH_MAX];
  at_path(dirfd, path, a, sizeof a);
  PATH_CALL(K_MKDIR, mkdirat, a, NULL, next_mkdirat(dirfd, path, mode));
}
