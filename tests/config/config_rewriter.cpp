// Rewrites DIR/pelorix.conf for ever, alternating two contents. Tests kill it
// at random moments and check that the file is always complete.
#include <cstdio>

#include "config/config.h"
#include "rewriter_values.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::printf("rewriting\n");
  std::fflush(stdout);
  for (unsigned long i = 0;; ++i) {
    const auto& v = i % 2 == 0 ? pelorix::config::testvalues::Long() : pelorix::config::testvalues::Short();
    if (!pelorix::config::WriteConfig(dir, pelorix::config::testvalues::AsConfig(v))) {
      return 1;
    }
  }
}
