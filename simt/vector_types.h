// CUDA's built-in vector types (with the toolkit's sizes and alignments), dim3 and make_*.
#pragma once

// Every vector struct gets the alignment passed in, so a misaligned address shows up. A float4
// store through out + 1 lands 4 bytes past a 16-byte boundary, and that is the store the
// misaligned-address test expects to be reported.
#define SIMT_VEC1(T, name, al)                                            \
  struct __attribute__((aligned(al))) name {                              \
    T x;                                                                  \
  };                                                                      \
  inline name make_##name(T x) { return name{x}; }
#define SIMT_VEC2(T, name, al)                                            \
  struct __attribute__((aligned(al))) name {                              \
    T x, y;                                                               \
  };                                                                      \
  inline name make_##name(T x, T y) { return name{x, y}; }
// The three-component types take no alignment argument, so they keep the natural alignment of T.
// For example, int3 is 12 bytes with 4-byte alignment.
#define SIMT_VEC3(T, name)                                                \
  struct name {                                                           \
    T x, y, z;                                                            \
  };                                                                      \
  inline name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define SIMT_VEC4(T, name, al)                                            \
  struct __attribute__((aligned(al))) name {                              \
    T x, y, z, w;                                                         \
  };                                                                      \
  inline name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

// In each of these lines the alignment equals the struct's size: short4 is 4 × 2 = 8 bytes, and
// longlong2 is 2 × 8 = 16 bytes.
SIMT_VEC1(signed char, char1, 1)
SIMT_VEC2(signed char, char2, 2)
SIMT_VEC4(signed char, char4, 4)
SIMT_VEC1(unsigned char, uchar1, 1)
SIMT_VEC2(unsigned char, uchar2, 2)
SIMT_VEC4(unsigned char, uchar4, 4)
SIMT_VEC2(short, short2, 4)
SIMT_VEC4(short, short4, 8)
SIMT_VEC2(unsigned short, ushort2, 4)
SIMT_VEC4(unsigned short, ushort4, 8)
SIMT_VEC1(int, int1, 4)
SIMT_VEC2(int, int2, 8)
SIMT_VEC3(int, int3)
SIMT_VEC4(int, int4, 16)
SIMT_VEC1(unsigned int, uint1, 4)
SIMT_VEC2(unsigned int, uint2, 8)
SIMT_VEC3(unsigned int, uint3)
SIMT_VEC4(unsigned int, uint4, 16)
SIMT_VEC1(float, float1, 4)
SIMT_VEC2(float, float2, 8)
SIMT_VEC3(float, float3)
SIMT_VEC4(float, float4, 16)
SIMT_VEC2(long long, longlong2, 16)
SIMT_VEC2(unsigned long long, ulonglong2, 16)
SIMT_VEC2(double, double2, 16)

#undef SIMT_VEC1
#undef SIMT_VEC2
#undef SIMT_VEC3
#undef SIMT_VEC4

struct dim3 {
  unsigned int x, y, z;
  // The defaults of 1 and the implicit constructor let a plain integer such as 256 become a
  // 256×1×1 shape.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  // Together with the conversion operator below, this lets a uint3 and a dim3 be exchanged both
  // ways without a cast.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
