#pragma once
// Library-internal: the one step behind the factories of the platform's tagged values (the
// registry's typed values, WMI's variants): a value with its type tag and one payload member
// set, everything else left at its default.
#include <utility>

namespace VykPlatform {

template <class T>
struct SameType {
    using type = T;
};

// A V whose tag member holds kind and whose payload member holds payload.
template <class V, class Tag, class M, class P>
V TaggedValue(Tag V::*tag, typename SameType<Tag>::type kind, M V::*member, P&& payload)
{
    V v;
    v.*tag = kind;
    v.*member = std::forward<P>(payload);
    return v;
}

} // namespace VykPlatform
