// Python-facing bodies of DRY sampling, single-row and batched.
#pragma once

#include "bindings/common/common.h"

#include <cstdint>

namespace tarnwick {

long long py_sample_dry_cpu(const ArrF32& logits, const ArrI64& token_ids, int allowed_length, double multiplier,
                            double t, std::uint64_t seed);
long long py_sample_dry(const ArrF32& logits, const ArrI64& token_ids, int allowed_length, double multiplier, double t,
                        std::uint64_t seed);
long long py_sample_dry_launch(const py::int_& logits, int n, const py::int_& token_ids, int m, int allowed_length,
                               double multiplier, double t, std::uint64_t seed, std::uint64_t stream);
py::array_t<std::int64_t> py_sample_dry_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                    const ArrI64& offs, int allowed_length, double multiplier,
                                                    double t, const ArrI64& seeds);
py::array_t<std::int64_t> py_sample_dry_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                const ArrI64& offs, int allowed_length, double multiplier, double t,
                                                const ArrI64& seeds);
py::array_t<std::int64_t> py_sample_dry_batched_launch(const py::int_& logits, int rows, int n, const ArrI64& ids,
                                                       const ArrI64& offs, int allowed_length, double multiplier,
                                                       double t, const ArrI64& seeds, std::uint64_t stream);

}  // namespace tarnwick
