/*
 * Runs a P-384 key agreement between two ECDH objects and checks that steps out of order are
 * refused. The order is SetCurve, GenerateKeyPair, exchange of the exported points,
 * ComputeSharedSecret, and then DeriveKey into a symmetric key.
 */
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/ecdh.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/symmetrickey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vrsrv::crypto;

namespace {
// An uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes. The size goes in as capacity and comes
// back as the length written.
std::vector<uint8_t> publicKey(ECDH &e)
{
    std::vector<uint8_t> point(97);
    size_t n = point.size();
    EXPECT_EQ(e.ExportOurPublicKey(point.data(), &n), 0);
    point.resize(n);
    return point;
}
} // namespace

TEST(ECDH, TwoKeyPairsAgree)
{
    ASSERT_EQ(Initialize(), 0);
    ECDH host, bmc;
    ASSERT_EQ(host.SetCurve(kEcdhP384), 0);
    ASSERT_EQ(bmc.SetCurve(kEcdhP384), 0);
    ASSERT_EQ(host.GenerateKeyPair(), 0);
    ASSERT_EQ(bmc.GenerateKeyPair(), 0);
    const std::vector<uint8_t> hostPoint = publicKey(host), bmcPoint = publicKey(bmc);
    ASSERT_EQ(hostPoint.size(), 97u);
    EXPECT_EQ(hostPoint[0], 4); // uncompressed
    ASSERT_EQ(host.ImportPeerPublicKey(bmcPoint.data(), bmcPoint.size()), 0);
    ASSERT_EQ(bmc.ImportPeerPublicKey(hostPoint.data(), hostPoint.size()), 0);
    ASSERT_EQ(host.ComputeSharedSecret(), 0);
    ASSERT_EQ(bmc.ComputeSharedSecret(), 0);

    SymmetricKey a(kAes256Gcm), b(kAes256Gcm);
    ASSERT_EQ(host.DeriveKey(kDeriveQlif, a), 0);
    ASSERT_EQ(bmc.DeriveKey(kDeriveQlif, b), 0);
    EXPECT_EQ(std::memcmp(a.GetKeyData(), b.GetKeyData(), 32), 0);
    // Equal keys alone would also result if neither side had written anything, so an all-zero key
    // is ruled out.
    EXPECT_NE(vrsrvtest::toHex(a.GetKeyData(), 32), std::string(64, '0'));
}

TEST(ECDH, OrderOfOperationsAndBadInput)
{
    ASSERT_EQ(Initialize(), 0);
    ECDH e;
    // A hash identifier names no curve. The object stays without one, which the refusals below
    // depend on.
    EXPECT_EQ(e.SetCurve(kSha384), -1);
    EXPECT_EQ(e.GenerateKeyPair(), VRSRV_RC_InvalidOperation); // no curve
    uint8_t point[97];
    size_t n = sizeof point;
    EXPECT_EQ(e.ExportOurPublicKey(point, &n), VRSRV_RC_InvalidOperation);
    EXPECT_EQ(e.ImportPeerPublicKey(point, n), VRSRV_RC_InvalidOperation);
    SymmetricKey key(kAes256Gcm);
    EXPECT_EQ(e.DeriveKey(kDeriveQlif, key), VRSRV_RC_InvalidOperation);

    ASSERT_EQ(e.SetCurve(kEcdhP384), 0);
    EXPECT_EQ(e.ComputeSharedSecret(), VRSRV_RC_InvalidOperation);
    ASSERT_EQ(e.GenerateKeyPair(), 0);
    EXPECT_EQ(e.GenerateKeyPair(), VRSRV_RC_InvalidOperation); // one key pair per object
    // One byte too few: the call fails but stores the needed 97 in n, so the later export can pass
    // n unchanged.
    n = 96;
    EXPECT_EQ(e.ExportOurPublicKey(point, &n), VRSRV_RC_BufferTooSmall);
    EXPECT_EQ(n, 97u);
    EXPECT_EQ(e.ComputeSharedSecret(), VRSRV_RC_InvalidOperation); // no peer

    // Bytes that are no point of the curve.
    ASSERT_EQ(e.ExportOurPublicKey(point, &n), 0);
    std::vector<uint8_t> bad(point, point + 97);
    // For one x at most two y values lie on the curve, so changing the last bit of y practically
    // always leaves it.
    bad[96] ^= 1;
    EXPECT_EQ(e.ImportPeerPublicKey(bad.data(), bad.size()), -1);
    // A single zero byte is the standard encoding of the point at infinity, which is useless as a
    // peer key.
    std::vector<uint8_t> infinity(1, 0);
    EXPECT_EQ(e.ImportPeerPublicKey(infinity.data(), infinity.size()), -1);
    EXPECT_EQ(e.ImportPeerPublicKey(point, 50), -1);
    // Still usable with a good peer afterwards; a second peer is refused.
    ECDH other;
    ASSERT_EQ(other.SetCurve(kEcdhP384), 0);
    ASSERT_EQ(other.GenerateKeyPair(), 0);
    const std::vector<uint8_t> peer = publicKey(other);
    // This succeeds only if the failed imports stored no peer, since a stored one makes the next
    // call fail.
    EXPECT_EQ(e.ImportPeerPublicKey(peer.data(), peer.size()), 0);
    EXPECT_EQ(e.ImportPeerPublicKey(peer.data(), peer.size()), VRSRV_RC_InvalidOperation);
    EXPECT_EQ(e.ComputeSharedSecret(), 0);
}
