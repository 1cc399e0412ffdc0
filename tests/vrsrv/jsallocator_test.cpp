#include "vrsrv/jsallocator.h"

#include <gtest/gtest.h>

TEST(JSAllocator, HooksFollowTheLibraryMemoryRules)
{
    JSAllocator a;
    EXPECT_EQ(a.Malloc(0), nullptr);
    void *p = a.Malloc(10);
    ASSERT_NE(p, nullptr);
    p = a.Realloc(p, 10, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.Realloc(p, 100, 0), nullptr); // frees
    JSAllocator::Free(nullptr);
}

TEST(JSAllocator, DocumentsParseAndWrite)
{
    vrsrv::JSDocument doc;
    doc.Parse(R"({"Members":[{"@odata.id":"/redfish/v1/x"}],"n":3})");
    ASSERT_FALSE(doc.HasParseError());
    vrsrv::JSValue copy(doc["Members"], doc.GetAllocator());
    doc.AddMember("copy", copy, doc.GetAllocator());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JSAllocator> w(
        out);
    doc.Accept(w);
    EXPECT_STREQ(out.GetString(), R"({"Members":[{"@odata.id":"/redfish/v1/x"}],"n":3,)"
                                  R"("copy":[{"@odata.id":"/redfish/v1/x"}]})");
}
