// The domain as the floors below it see it: IDomain over CDom.
#include "common/IDomain.h"
#include "common/domain/Domain.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace VykCore;

namespace {

// Registers a named domain for each test and removes it afterwards. The log captures keep messages
// from setup and teardown out of the test output.
class IDomainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CLogCapture quiet;
        CDom::New(nullptr);
        dom = CDom::New("idomain.test");
        ASSERT_NE(dom, nullptr);
    }
    void TearDown() override
    {
        CLogCapture quiet;
        // The thread's domain is put back before the named one is deleted, so the thread is not
        // left pointing at a removed domain.
        CDom::SetThreadDom(previous);
        // After the handle test this is a second deletion of the same name.
        CDom::Delete("idomain.test");
    }
    CDom* dom = nullptr;
    CDom* previous = nullptr;
};

TEST_F(IDomainTest, CurrentIsTheThreadsDomain)
{
    IDomain* before = IDomain::Current();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before, static_cast<IDomain*>(CDom::This()));
    // Kept in the fixture so that TearDown can restore it even if an assertion ends the test
    // early.
    previous = CDom::SetThreadDom(dom);
    IDomain* current = IDomain::Current();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->GetId(), "idomain.test");
    EXPECT_EQ(current, static_cast<IDomain*>(dom));
}

TEST_F(IDomainTest, NewHandleSharesTheDomainAndOutlivesItsSource)
{
    ASSERT_TRUE(dom->Set("idomain.text", std::string("seen")));
    ASSERT_TRUE(dom->Set("idomain.flag", true));
    ASSERT_TRUE(dom->Set("idomain.number", int64_t(42)));
    // The caller owns the new handle, which is a separate object over the same data, as the
    // address check and SharesBodyWith() below show.
    std::unique_ptr<IDomain> handle(static_cast<const IDomain*>(dom)->NewHandle());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(handle.get(), static_cast<IDomain*>(dom));
    EXPECT_EQ(handle->GetId(), "idomain.test");
    EXPECT_EQ(handle->GetText("idomain.text"), "seen");
    // An unset name reads as empty text.
    EXPECT_EQ(handle->GetText("idomain.unset"), "");
    bool flag = false;
    int64_t number = 0;
    EXPECT_TRUE(handle->Get("idomain.flag", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(handle->Get("idomain.number", number));
    EXPECT_EQ(number, 42);
    // A write through one handle is seen through the other.
    ASSERT_TRUE(dom->Set("idomain.text", std::string("changed")));
    EXPECT_EQ(handle->GetText("idomain.text"), "changed");
    EXPECT_TRUE(static_cast<CDom*>(handle.get())->SharesBodyWith(*dom));
    // Unregistering the domain leaves the handle's body alive.
    {
        CLogCapture quiet;
        CDom::Delete("idomain.test");
    }
    // The pointer must not be used once the domain is deleted; from here on only the handle is.
    dom = nullptr;
    EXPECT_EQ(handle->GetText("idomain.text"), "changed");
    EXPECT_FALSE(handle->ShouldExit(0));
}

} // namespace
