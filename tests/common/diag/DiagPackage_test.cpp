// The collection codes of the diagnostic package.
#include <gtest/gtest.h>
#include "common/diag/CoreDiagnostics.h"

namespace VykCore {
namespace {

// Runs each row through ParseCodes and through the constructor, which must agree. A null stream is
// enough, since only the flags are read.
TEST(DiagPackageCodes, CodesSelectTheirParts)
{
    using D = CCoreDiagnostics;
    // Codes are split at commas and compared whole and without regard to case, so "PROCESS" does
    // not select PROC. The base flag is set in every row, and 63 is 1+2+4+8+16+32, which fixes it
    // at 1.
    const struct {
        const char* codes;
        uint32_t flags;
    } cases[] = {
        {"", D::kBase},
        {"DUMP", D::kBase | D::kDump},
        {"IDFL", D::kBase | D::kIdfl},
        {"PROC", D::kBase | D::kProc},
        {"SAPI", D::kBase | D::kSapi},
        {"SYSI", D::kBase | D::kSysi},
        {"proc,Sysi", D::kBase | D::kProc | D::kSysi},
        {" PROC", D::kBase},                       // pieces are not trimmed
        {"PROC ,dump", D::kBase | D::kDump},
        {",,idfl,,", D::kBase | D::kIdfl},         // empty pieces are ignored
        {"NONE,PROCESS", D::kBase},
        {"DUMP,IDFL,PROC,SAPI,SYSI", 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D::ParseCodes(wxString::FromUTF8(c.codes)), c.flags) << '"' << c.codes << '"';
        EXPECT_EQ(D(wxString::FromUTF8(c.codes), nullptr).GetFlags(), c.flags) << '"' << c.codes << '"';
    }
    // The table uses the names, so only these lines would notice a changed value.
    EXPECT_EQ(D::kDump, 2u);
    EXPECT_EQ(D::kIdfl, 4u);
    EXPECT_EQ(D::kProc, 8u);
    EXPECT_EQ(D::kSapi, 16u);
    EXPECT_EQ(D::kSysi, 32u);
}

TEST(DiagPackageCodes, CollectWithoutStreamEnds)
{
    CCoreDiagnostics none("PROC", nullptr);
    EXPECT_TRUE(none.Collect());
}

} // namespace
} // namespace VykCore
