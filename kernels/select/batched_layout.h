// Layout of a chunk of rows inside the selection workspace: one area per row, laid out
// like a single-row selection without its float area and argument slot, then (for the
// decode step) an inserted history area, then the per-row tail arrays.
#pragma once

#include "kernels/select/engine.h"

#include <cstdint>

namespace tarnwick {

struct BatchLayout {
  unsigned long long* ws;  // row r's area starts at word r * A
  int P;                   // key buffer capacity (power of two not below the window)
  long long A;             // row stride in words
  long long* seeds;
  long long* tokens;  // -1 while the row has none
  float* wmass;       // mass of a refused window
  float* totals;      // the row's total mass T
  int* active;        // nonzero while the row still needs a token
  float* S;
  double* s1;
  double* s2;
};

inline long long batch_row_stride(int P) { return 2ll * P + ws::kKeysA; }

// Words past the header for `rows` rows of window P with `inserted` words between the row
// areas and the tail.
inline std::uint64_t batch_request_words(int P, int rows, std::uint64_t inserted) {
  const std::uint64_t h = static_cast<std::uint64_t>(rows + 1) / 2;
  return static_cast<std::uint64_t>(batch_row_stride(P)) * rows + inserted + 4 * (rows + h);
}

inline BatchLayout batch_layout(unsigned long long* ws, int P, int rows, std::uint64_t inserted) {
  const long long A = batch_row_stride(P);
  const std::uint64_t rc = static_cast<std::uint64_t>(rows);
  const std::uint64_t h = (rc + 1) / 2;
  unsigned long long* tail = ws + static_cast<std::uint64_t>(A) * rc + inserted;
  BatchLayout L;
  L.ws = ws;
  L.P = P;
  L.A = A;
  L.seeds = reinterpret_cast<long long*>(tail);
  L.tokens = reinterpret_cast<long long*>(tail + rc);
  L.wmass = reinterpret_cast<float*>(tail + 2 * rc);
  L.totals = reinterpret_cast<float*>(tail + 2 * rc + h);
  L.active = reinterpret_cast<int*>(tail + 2 * rc + 2 * h);
  L.S = reinterpret_cast<float*>(tail + 2 * rc + 3 * h);
  L.s1 = reinterpret_cast<double*>(tail + 2 * rc + 4 * h);
  L.s2 = reinterpret_cast<double*>(tail + 3 * rc + 4 * h);
  return L;
}

}  // namespace tarnwick
