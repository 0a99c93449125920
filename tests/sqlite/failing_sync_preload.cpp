// A library that tests preload into the server program (LD_PRELOAD) to make its syncs fail as a
// failing disk does: fsync and fdatasync of a file whose path contains a given text answer EIO
// while a control file asks for it. The control file, named by the environment variable
// VELMORA_FAILING_SYNC, holds "<count> <text>": the next <count> syncs of such files fail (-1:
// every one from now on, 0: none); the count left is written back, so a test sees how many failed.
// A failed sync syncs nothing. Depends on the C library and dlsym only.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

pthread_mutex_t g_Mutex = PTHREAD_MUTEX_INITIALIZER;

// Whether this sync of l_Fd is one the control file asks to fail; counts it down when so.
bool FailsNow(int l_Fd) {
  const char* control = getenv("VELMORA_FAILING_SYNC");
  if (control == nullptr || control[0] == 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", l_Fd);
  char path[PATH_MAX];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = 0;
  pthread_mutex_lock(&g_Mutex);
  bool fails = false;
  const int fd = open(control, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    char text[512];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = 0;
    long count = 0;
    char match[400] = "";
    if (sscanf(text, "%ld %399s", &count, match) == 2 && count != 0 && strstr(path, match) != nullptr) {
      fails = true;
      if (count > 0) {
        const int written = snprintf(text, sizeof text, "%ld %s\n", count - 1, match);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(written), 0) != written)
          fails = true;
      }
    }
    close(fd);
  }
  pthread_mutex_unlock(&g_Mutex);
  return fails;
}

template <class F>
F Real(const char* l_Name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, l_Name));
}

}  // namespace

extern "C" int fsync(int l_Fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  if (FailsNow(l_Fd)) {
    errno = EIO;
    return -1;
  }
  return real(l_Fd);
}

extern "C" int fdatasync(int l_Fd) {
  static const auto real = Real<int (*)(int)>("fdatasync");
  if (FailsNow(l_Fd)) {
    errno = EIO;
    return -1;
  }
  return real(l_Fd);
}
