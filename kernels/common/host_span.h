// A view of contiguous host elements, as the CPU references take their operands: they read
// NumPy buffers in place and write straight into the result array.
#pragma once

#include <cstddef>
#include <utility>

namespace tarnwick {

template <typename T>
class Span {
 public:
  Span() = default;
  Span(T* data, std::size_t size) : data_(data), size_(size) {}
  // Any contiguous container with data() and size() whose element pointer converts: a
  // std::vector, or a Span of non-const elements viewed as const.
  template <typename C, typename = decltype(static_cast<T*>(std::declval<C&>().data()))>
  Span(C&& c) : data_(c.data()), size_(c.size()) {}  // NOLINT: implicit by design

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  Span subspan(std::size_t offset, std::size_t count) const { return {data_ + offset, count}; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnwick
