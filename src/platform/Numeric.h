#pragma once
// Number conversions without undefined behaviour.
#include <cstdint>

namespace VykPlatform {

// The value with the fraction cut off, limited to the range of int64_t; NaN -> 0.
inline int64_t SaturateToInt64(double v)
{
    if (!(v == v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);
}

} // namespace VykPlatform
