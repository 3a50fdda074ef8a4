// Host-side parts of the int8 products: the dimension checks, the CPU references' operand
// handling and 32-bit wrap, and the 64-bit index arithmetic of the kernels.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/quant/qgemm.h"
#include "kernels/quant/qgemm_index.cuh"

namespace tarnwick {
namespace {

std::string dims_error(int m, int n, int k) {
  try {
    check_qgemm_dims(m, n, k);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(QgemmHost, DimensionLimitIsTwoToThe38) {
  EXPECT_EQ(dims_error(4096, 4096, 16384), "");
  EXPECT_EQ(dims_error(4096, 4096, 16385), "qgemm operands too large");
  EXPECT_EQ(dims_error(-1, 4, 4), "m, n, k must be >= 0");
  EXPECT_EQ(dims_error(0, -4, 1 << 30), "m, n, k must be >= 0");
  EXPECT_EQ(dims_error(0, 0, 0), "");
}

TEST(QgemmHost, CpuReferenceChecksDimensionsBeforeSizesAndAcceptsLongerVectors) {
  const std::vector<signed char> a = {1, 2, 3, 4, 5, 6, 99};  // one extra element
  const std::vector<signed char> b = {1, -1, 2, 0, 0, 1, -5, -5};
  const std::vector<float> c = qgemm_cpu(a, b, 2, 2, 3, 1.0f, 2.0f);
  EXPECT_EQ(c, (std::vector<float>{2.0f * (1 - 2 + 6), 2.0f * 3, 2.0f * (4 - 5 + 12), 2.0f * 6}));
  EXPECT_THROW(qgemm_cpu({}, {}, -1, 2, 0, 1.0f, 1.0f), std::invalid_argument);
  try {
    qgemm_cpu({1}, {}, -1, 1, 1, 1.0f, 1.0f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "m, n, k must be >= 0");
  }
  try {
    qgemm_cpu(a, {1, 2}, 2, 1, 3, 1.0f, 1.0f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "qgemm operand size mismatch");
  }
  try {
    qgemm_perchannel_cpu(a, b, {1.0f, 2.0f, 3.0f}, 2, 2, 3, 1.0f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "per-channel scale vector must have n entries");
  }
}

TEST(QgemmHost, SumsWrapModulo2To32) {
  const int k = 140000;  // 16384 * 140000 passes 2^31
  const std::vector<signed char> a(k, -128), b(k, -128);
  const long long exact = 16384LL * k;
  const std::int32_t wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(exact));
  EXPECT_EQ(qgemm_cpu(a, b, 1, 1, k, 1.0f, 1.0f)[0], static_cast<float>(wrapped));
}

TEST(QgemmHost, OffsetsAreComputedIn64Bits) {
  EXPECT_EQ(operand_offset(1 << 20, 4096, 5), (1LL << 32) + 5);
  EXPECT_EQ(operand_offset(65535, 65535, 65534), 65535LL * 65535 + 65534);
  EXPECT_EQ(gemv_column(1u << 24, 256, 0), 1LL << 27);
  EXPECT_EQ(gemv_column((1u << 28) - 1, 256, 255), (1LL << 31) - 1);
}

}  // namespace
}  // namespace tarnwick
