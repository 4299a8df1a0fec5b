// Included before every C++ file of the wasm build: what the C++ library of
// Debian's emscripten (LLVM 14) does not have yet.
#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
namespace std {
template <class T>
  requires is_unbounded_array_v<T>
unique_ptr<T> make_unique_for_overwrite(size_t count) {
  return unique_ptr<T>(new remove_extent_t<T>[count]);
}
template <class T>
  requires(!is_array_v<T>)
unique_ptr<T> make_unique_for_overwrite() {
  return unique_ptr<T>(new T);
}
}  // namespace std
#endif

#include <charconv>
#include <cstdio>
#include <cstdlib>

#if !defined(__cpp_lib_to_chars)
namespace std {
// The shortest text that reads back as the same double, which is what the
// full to_chars gives: the fewest significant digits, each count rounded
// from the exact value, that survive the trip back.
inline to_chars_result to_chars(char* first, char* last, double value) {
  char text[32];
  int length = 0;
  for (int digits = 1; digits <= 17; ++digits) {
    length = snprintf(text, sizeof text, "%.*g", digits, value);
    if (strtod(text, nullptr) == value) break;
  }
  if (length < 0 || length > last - first) return {last, errc::value_too_large};
  for (int i = 0; i < length; ++i) first[i] = text[i];
  return {first + length, errc{}};
}
}  // namespace std
#endif
