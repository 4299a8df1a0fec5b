// What the browser's C library leaves out. The worker is one thread, so
// asking for the processors the program may use says "ask sysconf" (one).
#include <cerrno>
#include <cstddef>
#include <sched.h>
#include <sys/types.h>

extern "C" int sched_getaffinity(pid_t, size_t, cpu_set_t*) {
  errno = ENOSYS;
  return -1;
}

extern "C" int __sched_cpucount(size_t, const cpu_set_t*) { return 1; }
