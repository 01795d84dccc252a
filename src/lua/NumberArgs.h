#pragma once
// Numbers from Lua as C++ integers, checked: a script's number that the target type cannot
// hold is refused rather than converted (a float-to-integer conversion out of range is
// undefined behaviour).
#include <cmath>
#include <limits>
#include <type_traits>
extern "C" {
#include <lua.h>
}

namespace VykCore {

// The number as a value of I with its fraction cut off; false (out untouched) for NaN and for
// numbers whose integer part lies outside I's range.
template <class I>
bool NumberToIntChecked(lua_Number n, I* out)
{
    static_assert(std::is_integral<I>::value, "an integer type");
    const lua_Number limit = std::ldexp(lua_Number(1), std::numeric_limits<I>::digits); // just above
    const lua_Number lowest = std::is_signed<I>::value ? -limit : lua_Number(0);
    if (!(n < limit) || !(n >= lowest || n > lowest - 1)) return false; // NaN fails the first test
    *out = static_cast<I>(n);
    return true;
}

} // namespace VykCore
