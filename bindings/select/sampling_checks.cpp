#include "bindings/select/sampling_checks.h"

#include "bindings/common/staging.h"
#include "kernels/select/temperature_check.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tarnwick {

void check_rows_n(int rows, int n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
}

void check_logits_2d(const ArrF32& logits, int rows, int n) {
  if (logits.ndim() != 2) throw std::invalid_argument("logits must be 2-D");
  check_rows_n(rows, n);
  if (logits.shape(0) != rows || logits.shape(1) != n) {
    throw std::invalid_argument("logits shape must be [rows, n]");
  }
}

void check_seeds(const ArrI64& seeds, int rows) {
  if (element_count(seeds) != static_cast<std::int64_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
}

void check_temperature(double t) { require_temperature(t); }

void check_offsets(const ArrI64& ids, const ArrI64& offsets, int rows, int vocab,
                   const char* name) {
  const std::string prefix(name);
  if (element_count(offsets) != static_cast<std::int64_t>(rows) + 1) {
    throw std::invalid_argument(prefix + " offsets must have rows + 1 entries");
  }
  if (offsets.ndim() != 1) {
    throw py::index_error("index dimension mismatch: 1 (ndim = " +
                          std::to_string(offsets.ndim()) + ")");
  }
  const std::int64_t* off = offsets.data();
  const std::int64_t n_ids = element_count(ids);
  if (off[0] != 0 || off[rows] != n_ids) {
    throw std::invalid_argument(prefix + " offsets must start at 0 and end at its length");
  }
  for (int j = 1; j <= rows; ++j) {
    if (off[j] < off[j - 1]) throw std::invalid_argument(prefix + " offsets must be non-decreasing");
  }
  const std::int64_t* id = ids.data();
  for (std::int64_t i = 0; i < n_ids; ++i) {
    if (id[i] < 0 || id[i] >= vocab) {
      throw std::invalid_argument(prefix + " entries must be in [0, vocab)");
    }
  }
}

std::vector<long long> vec_from_array_i64(const ArrI64& a) {
  const std::int64_t n = element_count(a);
  std::vector<long long> v(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(v.data(), a.data(), static_cast<std::size_t>(n) * sizeof(long long));
  return v;
}

py::array_t<std::int64_t> array_from_vec_i64(const std::vector<long long>& v) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
  if (v.empty()) return out;
  require_writeable(out);
  std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(long long));
  return out;
}

}  // namespace tarnwick
