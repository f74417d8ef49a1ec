/*
 * Counts the entries of /proc/self/task, one per thread, skipping names with a leading dot; 0 when
 * it cannot be opened.
 */
#include "internal/testutil/threads.h"

#include <dirent.h>

namespace velto::testutil {

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

}  // namespace velto::testutil
