// A type named like one of slb_test.cpp's, in this file's unnamed namespace.
#include "slb/Slb.h"

namespace {
struct Counted {
    int value = 5;
};
} // namespace

VykPlatform::slb::ClassInfo* AlikeCountedInfo()
{
    return VykPlatform::slb::InfoOf<Counted>();
}
