// A preload for the tests: a process started with it reads the time of day
// KVALT_TEST_CLOCK_SHIFT seconds off (negative: behind), as on a machine
// whose clock is set wrong; the clocks that only measure lengths of time
// are left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

long Shift() {
  static const long shift = [] {
    const char* v = std::getenv("KVALT_TEST_CLOCK_SHIFT");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  return shift;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  static const auto real = Next<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  const int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += Shift();
  return rc;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
  static const auto real = Next<int (*)(struct timeval*, void*)>("gettimeofday");
  const int rc = real(tv, tz);
  if (rc == 0) tv->tv_sec += Shift();
  return rc;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}
