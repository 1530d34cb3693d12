/* A preloaded library that moves this machine's wall clock, as the programs
 * it is loaded into read it, by a fixed number of seconds: the one in
 * KOLVANE1_CLOCK_OFFSET (a whole number, negative for the past; unset or
 * empty moves nothing). Only the wall clock moves. The monotonic clocks,
 * which the Wine server and its clients time their waits and timeouts by,
 * stay as they are, so a program under a clock set decades ahead still
 * wakes when it should; and every process of one Wine session (the server
 * too) must carry the same offset, or a client's absolute deadline would be
 * decades away from its server's idea of now.
 *
 * On 32-bit x86 the C library has two of each call: the old ones with a
 * 32-bit time_t and the 64-bit ones, which Wine is built against. Both are
 * moved; an old one asked for a time its time_t cannot hold fails with
 * EOVERFLOW, as the C library's own does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(__i386__)
#define KV_OLD_TIME_T 1
#else
#define KV_OLD_TIME_T 0
#endif

/* The 64-bit forms of the C library's structures on a 32-bit build. */
struct kv_timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t pad;
};
struct kv_timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};

typedef int (*kv_gettime_fn)(clockid_t, void*);

static int64_t g_offset;
static int g_ready; /* 0 not yet read, 1 read */
static kv_gettime_fn g_real;

/* A bad offset ends the program at once: a clock quietly left unmoved would
 * pass for the moment asked for. */
static void kv_fail(const char* what, const char* text) {
  char line[256];
  int n =
      snprintf(line, sizeof line, "clockshift: KOLVANE1_CLOCK_OFFSET %s: \"%.160s\"\n", what, text);
  if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  _exit(125);
}

/* Read once; threads that race here read the same text and store the same
 * values. */
static void kv_init(void) {
  if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return;
  const char* text = getenv("KOLVANE1_CLOCK_OFFSET");
  int64_t offset = 0;
  if (text != NULL && *text != '\0') {
    char* end = NULL;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
      kv_fail("is not a whole number of seconds", text);
    offset = (int64_t)value;
  }
#if KV_OLD_TIME_T
  kv_gettime_fn real = (kv_gettime_fn)dlsym(RTLD_NEXT, "__clock_gettime64");
#else
  kv_gettime_fn real = (kv_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
#endif
  if (real == NULL) kv_fail("cannot be applied: the C library's clock call was not found", "");
  g_offset = offset;
  g_real = real;
  __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
}

static int kv_moves(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

/* The clock as a 64-bit time, the wall clocks moved. */
static int kv_now(clockid_t clock, struct kv_timespec64* out) {
  kv_init();
  int rc;
#if KV_OLD_TIME_T
  rc = g_real(clock, out);
#else
  struct timespec ts;
  rc = g_real(clock, &ts);
  if (rc == 0) {
    out->tv_sec = ts.tv_sec;
    out->tv_nsec = (int32_t)ts.tv_nsec;
  }
#endif
  if (rc == 0 && kv_moves(clock)) out->tv_sec += g_offset;
  return rc;
}

#if KV_OLD_TIME_T
int __clock_gettime64(clockid_t clock, struct kv_timespec64* ts) { return kv_now(clock, ts); }

int __gettimeofday64(struct kv_timeval64* tv, void* zone) {
  (void)zone;
  struct kv_timespec64 now;
  if (kv_now(CLOCK_REALTIME, &now) != 0) return -1;
  if (tv != NULL) {
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
  }
  return 0;
}

int64_t __time64(int64_t* out) {
  struct kv_timespec64 now;
  if (kv_now(CLOCK_REALTIME, &now) != 0) return -1;
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
#endif

/* The calls with this build's own time_t: on 32-bit x86 a time past January
 * 2038 does not fit it. */
static int kv_fits(int64_t seconds) { return (int64_t)(time_t)seconds == seconds; }

/* The moved time, or -1 with EOVERFLOW where it does not fit this build's
 * time_t, as glibc's own calls fail. */
static int kv_now_narrow(clockid_t clock, struct kv_timespec64* now) {
  if (kv_now(clock, now) != 0) return -1;
  if (!kv_fits(now->tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  return 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  struct kv_timespec64 now;
  if (kv_now_narrow(clock, &now) != 0) return -1;
  ts->tv_sec = (time_t)now.tv_sec;
  ts->tv_nsec = now.tv_nsec;
  return 0;
}

int gettimeofday(struct timeval* tv, void* zone) {
  (void)zone;
  struct kv_timespec64 now;
  if (kv_now_narrow(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = (time_t)now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct kv_timespec64 now;
  if (kv_now_narrow(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out != NULL) *out = (time_t)now.tv_sec;
  return (time_t)now.tv_sec;
}
