/*
 * Checks that FileData loads binary files whole, reports failures with an empty count and
 * zero-fills on resize.
 */
#include "testsupport.h"
#include "vrsrv/filedata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

TEST(FileData, LoadsBytesWithTwoZerosAfter)
{
    vrsrvtest::TempDir dir;
    // The explicit length keeps the zero byte and what follows; without it the string would end
    // after "ab".
    const std::string content("ab\0cd", 5);
    vrsrvtest::writeFile(dir.file("f"), content);
    vrsrv::FileData f;
    ASSERT_TRUE(f.Load(dir.file("f").c_str()));
    ASSERT_EQ(f.count(), 5u);
    EXPECT_EQ(std::memcmp(f.data(), content.data(), 5), 0);
    // Both zeros lie behind the content and are not included in count().
    EXPECT_EQ(f.data()[5], 0);
    EXPECT_EQ(f.data()[6], 0);
}

TEST(FileData, EmptyMissingAndOversizedFiles)
{
    vrsrvtest::TempDir dir;
    vrsrvtest::writeFile(dir.file("empty"), "");
    vrsrv::FileData f;
    EXPECT_TRUE(f.Load(dir.file("empty").c_str()));
    // An empty file and a failed load both give count 0, so only the return value tells them
    // apart.
    EXPECT_EQ(f.count(), 0u);
    EXPECT_FALSE(f.Load(dir.file("missing").c_str()));
    EXPECT_EQ(f.count(), 0u);
    EXPECT_FALSE(f.Load(nullptr));

    // A sparse file just over 128 MiB is refused without reading it.
    const std::string big = dir.file("big");
    vrsrvtest::writeFile(big, "x");
    // Extending by truncate sets the size to one byte over the limit without writing the data.
    ASSERT_EQ(truncate(big.c_str(), off_t(vrsrv::FileData::kMaxSize) + 1), 0);
    EXPECT_FALSE(f.Load(big.c_str()));
    EXPECT_EQ(f.count(), 0u);
}

TEST(FileData, ResizeZeroFills)
{
    vrsrv::FileData f;
    f.resize(40);
    for (uint64_t i = 0; i < 40; ++i)
        EXPECT_EQ(f.data()[i], 0);
}
