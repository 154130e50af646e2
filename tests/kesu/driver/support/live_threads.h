// Threads of this process, as the kernel lists them: what a failed start
// must leave as it found.
#pragma once

#include <dirent.h>

namespace failinject {

// The number of threads of this process (-1 when it cannot be read).
inline int live_threads()
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

}  // namespace failinject
