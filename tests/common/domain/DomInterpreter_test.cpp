#include "common/domain/DomInterpreter.h"
#include "common/domain/DomainPrivate.h"
#include "common/HashContainers.h"
#include "lua/DomLuaState.h"
#include "LogCapture.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using namespace VykCore;

namespace {

DomValue Number(double n)
{
    DomValue v;
    v.type = DomValue::Number;
    v.number = n;
    return v;
}

DomValue Text(const std::string& s, bool numeric = false, double n = 0)
{
    DomValue v;
    v.type = DomValue::String;
    v.text = s;
    v.numeric = numeric;
    v.number = n;
    return v;
}

IDomInterpreter* MakeLuaState(DomPrivateData& body)
{
    return new CDomLuaState(body);
}

} // namespace

// The readings keep the contracts of the results of an object call: numbers modulo 2^32 as
// Lua reads them, strings that read as numbers count as numbers, everything else as 0.
TEST(DomInterpreter, ResultReadings)
{
    struct Case {
        DomValue v;
        bool isNumber;
        uint32_t asUnsigned;
        int64_t asInt64;
        bool asBoolean;
        std::string bytes;
    };
    DomValue nil, no, yes;
    no.type = yes.type = DomValue::Boolean;
    yes.boolean = true;
    const Case cases[] = {
        {Number(7), true, 7u, 7, true, ""},
        {Number(4294967296.0 + 5), true, 5u, 4294967301LL, true, ""},
        {Number(-1), true, 4294967295u, -1, true, ""},
        {Number(2.75), true, 2u, 2, true, ""},
        {Number(std::nan("")), true, 0u, 0, true, ""},
        {Text("12", true, 12), true, 12u, 12, true, "12"},
        {Text("abc"), false, 0u, 0, true, "abc"},
        {nil, false, 0u, 0, false, ""},
        {no, false, 0u, 0, false, ""},
        {yes, false, 0u, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.type * 1000 + c.v.number);
        EXPECT_EQ(DomValueIsNumber(c.v), c.isNumber);
        EXPECT_EQ(DomValueToUnsigned(c.v), c.asUnsigned);
        EXPECT_EQ(DomValueToInt64(c.v), c.asInt64);
        EXPECT_EQ(DomValueToBoolean(c.v), c.asBoolean);
        EXPECT_EQ(DomValueToBytes(c.v), c.bytes);
    }
}

// A body made while no factory is installed (a domain floor linked without lua/) has no
// interpreter: every operation fails, once logged, and nothing crashes.
TEST(DomInterpreter, BodyWithoutInterpreterFailsEveryOperation)
{
    CLogCapture log;
    SetDomInterpreterFactory(nullptr);
    DomPrivateData* body = new DomPrivateData;
    SetDomInterpreterFactory(MakeLuaState);

    EXPECT_EQ(body->L(), nullptr);
    EXPECT_FALSE(body->Set("x", DomPrivateData::KindString, "v", 1));
    std::string text = "kept";
    EXPECT_FALSE(body->Get("x", DomPrivateData::KindString, &text));
    EXPECT_EQ(text, "");
    unsigned long long count = 0;
    EXPECT_FALSE(body->ConditionQuery("c", count, nullptr, nullptr));
    EXPECT_EQ(body->MsgBusEnqueue("q", "m", false), 0u);
    EXPECT_TRUE(body->ConfigIsEmpty());
    EXPECT_FALSE(body->ConfigSet("<a/>"));
    std::string error;
    EXPECT_EQ(body->TableLen(nullptr, 1, &error), DomPrivateData::TableFailed);
    EXPECT_EQ(error, "the domain has no interpreter");
    EXPECT_EQ(body->ZipLoader(), nullptr);
    EXPECT_EQ(log.Count("the domain has no interpreter"), 1u) << "logged once";
    delete body;

    // The factory installed again: a new body has its state.
    DomPrivateData* next = new DomPrivateData;
    EXPECT_NE(next->L(), nullptr);
    EXPECT_TRUE(next->Set("x", DomPrivateData::KindString, "v", 1));
    EXPECT_TRUE(next->Get("x", DomPrivateData::KindString, &text));
    EXPECT_EQ(text, "v");
    delete next;
}
