// Launch forms generated from their launchers. Every pointer parameter of the launcher
// becomes a Python int (a device address), the trailing cudaStream_t a Python int handle,
// and every other parameter keeps its type. The arguments are converted in the order the
// form states (an out-of-range pointer raises OverflowError before anything is launched,
// and the first one in that order is the one reported).
#pragma once

#include "bindings/common/common.h"
#include "bindings/common/staging.h"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

namespace tarnwick {

namespace launch_form_detail {

template <typename T>
struct Param {
  using Py = T;
  static T from(T v) { return v; }
};

template <typename T>
struct Param<T*> {
  using Py = const py::int_&;
  static T* from(const py::int_& v) { return device_ptr<T>(v); }
};

template <>
struct Param<cudaStream_t> {
  using Py = std::uint64_t;
  static cudaStream_t from(std::uint64_t handle) { return as_stream(handle); }
};

}  // namespace launch_form_detail

enum class ConvertOrder { kLastFirst, kFirstLast };

template <auto Launcher, ConvertOrder Order = ConvertOrder::kLastFirst>
struct LaunchForm;

template <typename... A, void (*Launcher)(A...), ConvertOrder Order>
struct LaunchForm<Launcher, Order> {
  static void call(typename launch_form_detail::Param<A>::Py... args) {
    auto in = std::forward_as_tuple(args...);
    std::tuple<A...> converted;
    convert(in, converted, std::index_sequence_for<A...>{});
    std::apply(Launcher, converted);
  }

 private:
  template <typename In, std::size_t... I>
  static void convert(In& in, std::tuple<A...>& out, std::index_sequence<I...>) {
    // The comma fold runs left to right, over I = 0, 1, ...
    (convert_one<Order == ConvertOrder::kLastFirst ? sizeof...(A) - 1 - I : I>(in, out), ...);
  }

  template <std::size_t J, typename In>
  static void convert_one(In& in, std::tuple<A...>& out) {
    using Native = std::tuple_element_t<J, std::tuple<A...>>;
    std::get<J>(out) = launch_form_detail::Param<Native>::from(std::get<J>(in));
  }
};

}  // namespace tarnwick
