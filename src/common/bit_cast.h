// The bits of one value read as another type of the same size, as C++20's
// std::bit_cast does; written on the compiler's builtin because not every
// C++ library this code is built with has std::bit_cast yet (the WebAssembly
// toolchain's does not).
#pragma once

#include <type_traits>

namespace quaver {

template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
    return __builtin_bit_cast(To, from);
}

}  // namespace quaver
