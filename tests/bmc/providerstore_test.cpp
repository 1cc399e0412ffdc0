// The emulator's namespace providers and compressed uploads, in-process
// on a resource tree: both collection forms, provided namespaces that
// exist only while their entry does, and gzip bodies bounded and checked.
#include "providerstore.h"
#include "resourcetree.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <zlib.h>

#include <string>

namespace {

// Compresses the text in a single deflate call. Window bits of 15 + 16 make zlib write a gzip
// header and trailer instead of its own wrapper, which is the form the Content-Encoding header
// names.
std::string gzipped(const std::string &plain)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case for a one-call deflate, so Z_FINISH can reach Z_STREAM_END
    // without the buffer having to grow.
    std::string out(deflateBound(&stream, uLong(plain.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to the bytes really written. Left in place, the unused zeros would follow
    // the gzip stream much like the "trailing bytes" case below.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The gzip flag only adds the header and never compresses the body, so a test can label a body as
// gzip when it is not.
bmc::HttpRequest request(const std::string &method, const std::string &path,
                         const std::string &body = std::string(), bool gzip = false)
{
    bmc::HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    if (gzip)
        r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
}

// A failed parse is not reported here. It has to show up in the caller's expectations on the
// members it reads.
Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class ProviderStoreTest : public ::testing::Test
{
protected:
    // Runs once both members exist. gtest builds a new fixture for each test, so no tree is shared
    // between tests.
    ProviderStoreTest() { m_store.attach(); }
    bmc::HttpAnswer send(const bmc::HttpRequest &r) { return m_tree.handle(r); }

    // Must stay before m_store, whose initializer takes a reference to it. Members are built in
    // this order and destroyed in reverse.
    bmc::ResourceTree m_tree;
    bmc::ProviderStore m_store{m_tree};
};

TEST_F(ProviderStoreTest, ProvidedNamespacesLiveWithTheirEntryOnBothForms)
{
    struct Form {
        const char *collection;
        const char *product;
        const char *settings;
        const char *memberKey;
        bool legacy;
    };
    const Form forms[] = {
        {"/redfish/v1/Providers/", "/redfish/v1/systems/1/vrkiv/",
         "/redfish/v1/systems/1/vrkiv/Settings/", "@odata.id", false},
        {"/rest/v1/Providers", "/rest/v1/systems/1/vrkiv", "/rest/v1/systems/1/vrkiv/Settings",
         "href", true},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.collection);
        // Both passes use the fixture's one tree. The store is attached only in the constructor,
        // so the POST below also depends on it still working after a reset.
        m_tree.reset();
        // The same path answers 204 further down, which shows that the posted entry makes the
        // difference and not the path itself.
        EXPECT_EQ(send(request("GET", f.settings)).status, 404);
        Json::Value doc;
        doc["Resources"][0]["href"] = f.product;
        doc["Resources"][0]["Type"] = "KIV.6_7_0";
        doc["Resources"][1]["href"] = f.settings;
        doc["Resources"][1]["Type"] = "KIVSettings.6_7_0";
        const bmc::HttpAnswer posted = send(request("POST", f.collection, doc.toStyledString()));
        ASSERT_EQ(posted.status, 201);

        const Json::Value list = parse(send(request("GET", f.collection)).body);
        // The legacy collection lists its members under links/Member and the other form under
        // Members. The size is asserted because members[0] is read next.
        const Json::Value &members = f.legacy ? list["links"]["Member"] : list["Members"];
        ASSERT_EQ(members.size(), 1u);
        const std::string entry = members[0][f.memberKey].asString();
        EXPECT_EQ(parse(send(request("GET", entry)).body)["Resources"][0]["Type"].asString(),
                  "KIV.6_7_0");

        // Provided, never written: 204; a write is kept; a PATCH merges.
        EXPECT_EQ(send(request("GET", f.settings)).status, 204);
        // A path below the product is provided too, although it was never posted. The first form's
        // product ends in a slash, so there the request holds a double slash, "vrkiv//inner/deep",
        // and must still match.
        EXPECT_EQ(send(request("GET", std::string(f.product) + "/inner/deep")).status, 204);
        EXPECT_EQ(send(request("PUT", f.settings, R"({"A":1})")).status, 201);
        EXPECT_EQ(send(request("PATCH", f.settings, R"({"B":2})")).status, 200);
        const Json::Value stored = parse(send(request("GET", f.settings)).body);
        EXPECT_EQ(stored["A"].asInt(), 1);
        EXPECT_EQ(stored["B"].asInt(), 2);
        // Outside: as before.
        EXPECT_EQ(send(request("GET", "/redfish/v1/systems/1/other")).status, 404);

        EXPECT_EQ(send(request("DELETE", entry)).status, 200);
        // The document written by PUT and PATCH goes with the entry: the answer is 404, neither
        // the stored body nor the 204 of an unwritten namespace.
        EXPECT_EQ(send(request("GET", f.settings)).status, 404);
        EXPECT_EQ(send(request("GET", f.product)).status, 404);
        EXPECT_EQ(send(request("DELETE", entry)).status, 404);
        EXPECT_EQ(parse(send(request("GET", f.collection)).body)["Members"].size(), 0u);
    }
}

TEST_F(ProviderStoreTest, ProviderDocumentWithoutResourcesIsRefused)
{
    for (const char *body : {"", "[1]", "{\"Name\":\"x\"}", "{\"Resources\":{}}", "not json"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(send(request("POST", "/redfish/v1/Providers", body)).status, 400);
    }
    // Nesting beyond the bound is refused, not followed.
    const std::string deep =
        "{\"Resources\":[" + std::string(200, '[') + std::string(200, ']') + "]}";
    EXPECT_EQ(send(request("POST", "/redfish/v1/Providers", deep)).status, 400);
}

TEST_F(ProviderStoreTest, CompressedUploadsAreCheckedStoredAndRecorded)
{
    const std::string path = "/redfish/v1/registrystore/registries/en/kivreg.v6_7_0.kivreg/";
    const std::string json = R"({"Id":"kivreg","Messages":{}})";
    std::string cut = gzipped(json);
    // Half a stream still begins with a valid gzip header, so the missing end is what has to be
    // noticed.
    cut.resize(cut.size() / 2);
    struct Case {
        const char *name;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"json", gzipped(json), 200},
        {"not json", gzipped("plain text"), 400},
        {"not gzip", json, 400},
        {"cut short", cut, 400},
        {"trailing bytes", gzipped(json) + "xx", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use one path. Without the reset, the document stored by the first case would
        // still be found when the refused ones check that nothing was kept.
        m_tree.reset();
        const int status = send(request("PUT", path, c.body, true)).status;
        // A PUT that creates may answer 201, which is folded into 200 so that the table needs only
        // one success value.
        EXPECT_EQ(status == 201 ? 200 : status, c.status);
        Json::Value stored;
        // Looks into the tree directly, so a refused upload must also have left nothing behind.
        EXPECT_EQ(m_tree.get(path, stored), c.status == 200);
        if (c.status == 200)
            EXPECT_EQ(stored["Id"].asString(), "kivreg");
    }
    // A legacy schema path the same way.
    EXPECT_LT(send(request("PUT", "/rest/v1/schemastore/en/kiv.6.7.0", gzipped(json), true)).status,
              300);
}

// The limit is inclusive: 1 << 20 is 1048576 bytes, which unpack with a limit of 1048576 and are
// refused with 1048575. The repeated letter packs very small, so the packed size gives no hint of
// the growth.
TEST(ProviderStoreGunzip, GrowthBeyondTheLimitIsRefused)
{
    const std::string big(1 << 20, 'a');
    const std::string packed = gzipped(big);
    std::string out;
    EXPECT_TRUE(bmc::ProviderStore::gunzip(packed, big.size(), out));
    EXPECT_EQ(out, big);
    EXPECT_FALSE(bmc::ProviderStore::gunzip(packed, big.size() - 1, out));
    EXPECT_FALSE(bmc::ProviderStore::gunzip(std::string(), 100, out));
}

} // namespace
