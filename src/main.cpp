#include <malloc.h>

#include "agent/main.h"

int main(int argc, char** argv) {
  // The agent's threads are few and rarely busy at once; glibc would still
  // give many of them an allocation arena of their own, and pages of each
  // stay dirty after the thread that used it is gone (the request workers
  // come and go). Two arenas keep the box's private memory small.
  mallopt(M_ARENA_MAX, 2);
  return pelorix::agent::Main(argc, argv);
}
