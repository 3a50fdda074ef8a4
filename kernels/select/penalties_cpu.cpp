// CPU references of the logit penalties.
#include "kernels/select/methods.h"
#include "kernels/select/penalties.h"
#include "kernels/select/sampling_rules.cuh"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace tarnwick {

std::vector<float> repetition_penalty_cpu(const std::vector<float>& logits, const std::vector<long long>& ids,
                                          float penalty) {
  check_penalty(penalty);
  const long long vocab = static_cast<long long>(logits.size());
  for (long long id : ids) {
    if (id < 0 || id >= vocab) throw std::invalid_argument("token id out of range");
  }
  std::vector<float> out(logits);
  for (long long id : ids) {
    const std::size_t i = static_cast<std::size_t>(id);
    out[i] = apply_repetition(logits[i], penalty);
  }
  return out;
}

std::vector<float> logit_penalties_cpu(const std::vector<float>& logits, const std::vector<long long>& ids,
                                       float repetition, float presence, float frequency) {
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  const long long vocab = static_cast<long long>(logits.size());
  for (long long id : ids) {
    if (id < 0 || id >= vocab) throw std::invalid_argument("token id out of range");
  }
  std::vector<float> out(logits);
  std::map<long long, int> counts;
  for (long long id : ids) ++counts[id];
  for (const auto& kv : counts) {
    const std::size_t i = static_cast<std::size_t>(kv.first);
    out[i] = apply_logit_penalties(logits[i], kv.second, repetition, presence, frequency);
  }
  return out;
}

std::vector<float> logit_penalties_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<long long>& ids,
                                               const std::vector<long long>& offsets, float repetition,
                                               float presence, float frequency) {
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  // Negative shapes would make the row slices below meaningless.
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n < 0) throw std::invalid_argument("n must be >= 0");
  if (static_cast<long long>(logits.size()) < static_cast<long long>(rows) * n) {
    throw std::invalid_argument("logits size must be at least rows * n");
  }
  if (offsets.size() != static_cast<std::size_t>(rows) + 1 || offsets.front() != 0 ||
      offsets.back() != static_cast<long long>(ids.size())) {
    throw std::invalid_argument("token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  }
  for (std::size_t j = 1; j < offsets.size(); ++j) {
    if (offsets[j] < offsets[j - 1]) throw std::invalid_argument("token_ids offsets must be non-decreasing");
  }
  for (long long id : ids) {
    if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
  }
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<float> out(static_cast<std::size_t>(rows) * un, 0.0f);
  for (int r = 0; r < rows; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    const std::vector<long long> hist(ids.begin() + offsets[i], ids.begin() + offsets[i + 1]);
    const auto begin = logits.begin() + static_cast<std::ptrdiff_t>(i * un);
    const std::vector<float> row =
        logit_penalties_cpu(std::vector<float>(begin, begin + n), hist, repetition, presence, frequency);
    std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(i * un));
  }
  return out;
}

}  // namespace tarnwick
