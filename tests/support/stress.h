// Stress tests: a run is replayed with FERROW_STRESS_SEED (the seed is printed either way), and
// FERROW_STRESS_SCALE multiplies their rounds, so a soak can run them long while CI keeps its
// short runs.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ferrowtest {

// The seed to run with: FERROW_STRESS_SEED when set, the fallback otherwise (CI's fixed run).
inline unsigned StressSeed(const char* test, unsigned fallback) {
  const char* text = std::getenv("FERROW_STRESS_SEED");
  unsigned seed = text ? unsigned(std::strtoul(text, nullptr, 0)) : fallback;
  std::printf("%s seed %u (FERROW_STRESS_SEED)\n", test, seed);
  return seed;
}

// The rounds to run: the CI count times FERROW_STRESS_SCALE (at least 1).
inline int StressRounds(int rounds) {
  const char* text = std::getenv("FERROW_STRESS_SCALE");
  long scale = text ? std::strtol(text, nullptr, 0) : 1;
  return rounds * int(scale > 1 ? scale : 1);
}

}  // namespace ferrowtest
