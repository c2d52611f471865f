// How many intra-op threads an example host gives the director: a quarter of the machine's cores,
// from 2 to 4. The render then keeps up with 25 fps while the session's paste, motion and decode
// threads and the paste pool keep cores of their own.
#ifndef QV_EXAMPLES_DIRECTOR_THREADS_H
#define QV_EXAMPLES_DIRECTOR_THREADS_H

#include <algorithm>
#include <cstdlib>
#include <thread>

inline int directorThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 4, 2, 4);
}

#endif
