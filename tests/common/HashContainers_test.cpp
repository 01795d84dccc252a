/*
 * Checks that the map and set types behave like standard containers on insertion, lookup, erasure
 * and copying, including extreme keys, and that maps of pointers leave the objects alone.
 */
#include <gtest/gtest.h>
#include <list>
#include "common/HashContainers.h"

TEST(HashContainers, MapsAndSetsBehaveAsContainers)
{
    MapStringToString headers;
    headers["Content-Type"] = "text/xml";
    EXPECT_EQ("", headers["missing"]); // lookup by [] inserts an empty value
    EXPECT_EQ(2u, headers.size());
    EXPECT_EQ(1u, headers.erase("missing"));
    EXPECT_EQ(0u, headers.erase("missing"));
    // The copy must keep its entries after the original is cleared.
    MapStringToString copy = headers;
    headers.clear();
    EXPECT_TRUE(headers.empty());
    ASSERT_NE(copy.end(), copy.find("Content-Type"));
    EXPECT_EQ("text/xml", copy.find("Content-Type")->second);

    MapStringToUint64 stats;
    stats["a"] += 5;
    // The sum needs more than 32 bits, so a narrower value type would lose it.
    stats["a"] += UINT64_C(1) << 40;
    EXPECT_EQ((UINT64_C(1) << 40) + 5, stats["a"]);

    int target = 0;
    MapUint32ToPointer byId;
    byId[0xFFFFFFFFu] = &target;
    EXPECT_EQ(&target, byId[0xFFFFFFFFu]);
    MapStringToPointer byName;
    byName["t"] = &target;
    EXPECT_EQ(1u, byName.count("t"));

    Int64Set ids;
    ids.insert(INT64_MIN);
    ids.insert(INT64_MAX);
    // A duplicate is ignored, which leaves two ids.
    ids.insert(INT64_MAX);
    EXPECT_EQ(2u, ids.size());
    EXPECT_EQ(1u, ids.count(INT64_MIN));
    WxStringSet names;
    names.insert("x");
    names.erase(names.find("x"));
    EXPECT_TRUE(names.empty());
}

TEST(HashContainers, VariantListMapDoesNotOwnItsLists)
{
    // The list lives on the stack, so a map that deleted its values on clear or destruction would
    // corrupt memory here.
    std::list<wxVariant> rows;
    rows.push_back(wxVariant(42L));
    {
        VykCore::wxStringToWxVariantListPtrMap results;
        results["Win32_Service"] = &rows;
        results.clear();
    }
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(42L, rows.front().GetLong());
}
