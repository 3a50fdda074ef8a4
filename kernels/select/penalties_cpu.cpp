// CPU references of the logit penalties.
#include "kernels/select/methods.h"
#include "kernels/select/penalties.h"
#include "kernels/select/sampling_rules.cuh"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace tarnwick {

namespace {

void check_ids(Span<const long long> ids, long long vocab) {
  for (long long id : ids) {
    if (id < 0 || id >= vocab) throw std::invalid_argument("token id out of range");
  }
}

void require_out(Span<float> out, std::size_t count) {
  if (out.size() < count) throw std::invalid_argument("out must have as many entries as logits");
}

}  // namespace

void repetition_penalty_cpu(Span<const float> logits, Span<const long long> ids, float penalty, Span<float> out) {
  check_penalty(penalty);
  check_ids(ids, static_cast<long long>(logits.size()));
  require_out(out, logits.size());
  std::copy(logits.begin(), logits.end(), out.begin());
  for (long long id : ids) {
    const std::size_t i = static_cast<std::size_t>(id);
    out[i] = apply_repetition(logits[i], penalty);
  }
}

std::vector<float> repetition_penalty_cpu(Span<const float> logits, Span<const long long> ids, float penalty) {
  std::vector<float> out(logits.size());
  repetition_penalty_cpu(logits, ids, penalty, out);
  return out;
}

void logit_penalties_cpu(Span<const float> logits, Span<const long long> ids, float repetition, float presence,
                         float frequency, Span<float> out) {
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  check_ids(ids, static_cast<long long>(logits.size()));
  require_out(out, logits.size());
  std::copy(logits.begin(), logits.end(), out.begin());
  std::map<long long, int> counts;
  for (long long id : ids) ++counts[id];
  for (const auto& kv : counts) {
    const std::size_t i = static_cast<std::size_t>(kv.first);
    out[i] = apply_logit_penalties(logits[i], kv.second, repetition, presence, frequency);
  }
}

std::vector<float> logit_penalties_cpu(Span<const float> logits, Span<const long long> ids, float repetition,
                                       float presence, float frequency) {
  std::vector<float> out(logits.size());
  logit_penalties_cpu(logits, ids, repetition, presence, frequency, out);
  return out;
}

void logit_penalties_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                 Span<const long long> offsets, float repetition, float presence, float frequency,
                                 Span<float> out) {
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  // Negative shapes would make the row slices below meaningless.
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n < 0) throw std::invalid_argument("n must be >= 0");
  if (static_cast<long long>(logits.size()) < static_cast<long long>(rows) * n) {
    throw std::invalid_argument("logits size must be at least rows * n");
  }
  if (offsets.size() != static_cast<std::size_t>(rows) + 1 || offsets[0] != 0 ||
      offsets[offsets.size() - 1] != static_cast<long long>(ids.size())) {
    throw std::invalid_argument("token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  }
  for (std::size_t j = 1; j < offsets.size(); ++j) {
    if (offsets[j] < offsets[j - 1]) throw std::invalid_argument("token_ids offsets must be non-decreasing");
  }
  check_ids(ids, n);
  const std::size_t un = static_cast<std::size_t>(n);
  require_out(out, static_cast<std::size_t>(rows) * un);
  for (int r = 0; r < rows; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    const std::size_t start = static_cast<std::size_t>(offsets[i]);
    logit_penalties_cpu(logits.subspan(i * un, un), ids.subspan(start, static_cast<std::size_t>(offsets[i + 1]) - start),
                        repetition, presence, frequency, out.subspan(i * un, un));
  }
}

std::vector<float> logit_penalties_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                               Span<const long long> offsets, float repetition, float presence,
                                               float frequency) {
  // rows * n once the checks pass; never more than the logits, whatever the arguments.
  const std::size_t count = rows > 0 && n > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) : 0;
  std::vector<float> out(std::min(count, logits.size()), 0.0f);
  logit_penalties_batched_cpu(logits, rows, n, ids, offsets, repetition, presence, frequency, out);
  return out;
}

}  // namespace tarnwick
