// The collection codes of the diagnostic package.
#include <gtest/gtest.h>
#include "common/CoreDiagnostics.h"

namespace VykCore {
namespace {

TEST(DiagPackageCodes, CodesSelectTheirParts)
{
    using D = CCoreDiagnostics;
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

#include "LogCapture.h"
#include "zip/ZipOutputStream.h"
#include <wx/mstream.h>
#include <cstdlib>
#include <string>
#include <stdlib.h>
#include "platform/Root.h"

namespace VykCore {
namespace {

TEST(DiagPackageCollect, GoodStreamHoldsTheThreadList)
{
    CLogCapture log;
    wxMemoryOutputStream out;
    {
        CZipOutputStream zip(out, 1 << 20);
        zip.SetDefaultFolder("pkg");
        CCoreDiagnostics collection("", &zip);
        EXPECT_TRUE(collection.Collect());
        EXPECT_TRUE(zip.IsOk());
        EXPECT_TRUE(zip.Close());
    }
    EXPECT_EQ(log.Count("Diag output stream error"), 0u);
    std::string bytes(size_t(out.GetLength()), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    EXPECT_NE(bytes.find("pkg/AgentThreads.txt"), std::string::npos);
}

// The system report: the event logs over the event-log file, then the pipe made under the
// platform root and the tool started; the tool does not exist here, so the part reports the
// start's failure code and the stream stays good.
TEST(DiagPackageCollect, SystemInfoReportsTheMissingTool)
{
    char tmpl[] = "/tmp/vyk_diagroot_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string previous = VykPlatform::Root();
    ASSERT_TRUE(VykPlatform::SetRoot(tmpl));
    CLogCapture log;
    wxMemoryOutputStream out;
    {
        CZipOutputStream zip(out, 1 << 20);
        CCoreDiagnostics collection("SYSI", &zip);
        EXPECT_TRUE(collection.Collect());
        EXPECT_TRUE(zip.IsOk());
        EXPECT_TRUE(zip.Close());
    }
    EXPECT_EQ(log.Count("3005|ShellExecuteEx(msinfo32)| (error 0x2"), 1u);
    EXPECT_EQ(log.Count("Diag output stream error"), 0u);
    std::string bytes(size_t(out.GetLength()), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    for (const char* name : {"Windows/Application-Log.xml", "Windows/Security-Log.xml", "Windows/System-Log.xml",
                             "AgentThreads.txt"})
        EXPECT_NE(bytes.find(name), std::string::npos) << name;
    EXPECT_EQ(bytes.find("msinfo.nfo"), std::string::npos);
    // The pipe is gone with the part.
    EXPECT_EQ(0, system(("test -z \"$(ls -A '" + std::string(tmpl) + "/pipe' 2>/dev/null)\"").c_str()));
    if (!previous.empty()) VykPlatform::SetRoot(previous);
    system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

} // namespace
} // namespace VykCore
