// Scatter/gather buffers: the general buffer's segments, growth, gather and
// scatter, and the receive views and blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "sil/sock/sg_buffer_impl.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using namespace SILSock;

class SilSockSGBuffer : public krv::testing::SilSockTest {
 protected:
  CUnixSGBuffer* make(void* base, uint64_t length) {
    CSGBuffer* b = nullptr;
    EXPECT_EQ(CUnixSGBuffer::create(provider(), base, length, &b), kStatusSuccess);
    return static_cast<CUnixSGBuffer*>(b);
  }
};

TEST_F(SilSockSGBuffer, TheInitialSegmentIsTheFirstEvenWhenEmpty) {
  CUnixSGBuffer* b = make(nullptr, 0);
  EXPECT_EQ(b->tag(), kSGBufferTag);
  EXPECT_EQ(b->segmentCount(), 1u);
  uint64_t length = 9;
  EXPECT_EQ(b->getLength(&length), kStatusSuccess);
  EXPECT_EQ(length, 0u);
  char data[] = "abc";
  EXPECT_EQ(b->add(data, 3), kStatusSuccess);
  EXPECT_EQ(b->segmentCount(), 2u);
  EXPECT_EQ(b->segments()[1].iov_base, data);
  EXPECT_EQ(b->messageHeader()->msg_iov, b->segments());
  EXPECT_EQ(b->add(nullptr, 1), kStatusSilInvalidArg);
  EXPECT_EQ(b->add(nullptr, 0), kStatusSuccess) << "zero-length segments are kept like any other";
  release(b);
}

TEST_F(SilSockSGBuffer, GrowthDoublesAndKeepsTheContents) {
  std::vector<uint8_t> bytes(40);
  std::iota(bytes.begin(), bytes.end(), 0);
  CUnixSGBuffer* b = make(bytes.data(), 2);
  // The initial segment fills slot 1 of 4: the fourth add doubles to 8,
  // the eighth to 16.
  const uint64_t capacityAfterAdd[] = {4, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(b->add(bytes.data() + 2 * i, 2), kStatusSuccess);
    EXPECT_EQ(b->capacity(), capacityAfterAdd[i - 1]) << "after add " << i;
  }
  EXPECT_EQ(b->segmentCount(), 9u);
  uint8_t out[64] = {};
  uint64_t length = sizeof out;
  ASSERT_EQ(b->copy(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 18u) << "the total length bounds the copy";
  EXPECT_EQ(std::memcmp(out, bytes.data(), 18), 0);
  release(b);
}

TEST_F(SilSockSGBuffer, GatherAcrossSegmentsAndItsArgumentChecks) {
  char a[] = "hello ";
  char b2[] = "";
  char c[] = "world";
  CUnixSGBuffer* b = make(a, 6);
  b->add(b2, 0);
  b->add(c, 5);
  char out[16] = {};
  uint64_t length = 8;
  ASSERT_EQ(b->copy(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(out, 8), "hello wo");

  length = 0;
  EXPECT_EQ(b->copy(nullptr, &length), kStatusSuccess);
  EXPECT_EQ(length, 0u);
  length = 4;
  EXPECT_EQ(b->copy(nullptr, &length), kStatusSilInvalidArg);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(b->copy(out, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(b->getLength(nullptr), kStatusSilInvalidArg);

  // Scatter fills the segments in order without changing the total length.
  char in[] = "HELLO WORLD";
  EXPECT_EQ(b->copyIn(in, 11), 11u);
  EXPECT_EQ(std::string(a, 6), "HELLO ");
  EXPECT_EQ(std::string(c, 5), "WORLD");
  EXPECT_EQ(b->copyIn(in, 30), 11u) << "no more than the segments hold";

  // Reset leaves one empty segment and keeps the capacity.
  EXPECT_EQ(b->reset(), kStatusSuccess);
  EXPECT_EQ(b->segmentCount(), 1u);
  b->getLength(&length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(b->capacity(), 4u);
  release(b);
}

TEST_F(SilSockSGBuffer, CreationChecks) {
  CSGBuffer* b = reinterpret_cast<CSGBuffer*>(this);
  EXPECT_EQ(CUnixSGBuffer::create(provider(), nullptr, 0, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(CUnixSGBuffer::create(nullptr, nullptr, 0, &b), kStatusSilInvalidArg);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(CUnixSGBuffer::create(provider(), nullptr, 5, &b), kStatusSilInvalidArg);
}

TEST(SilSockSGRecvBuffer, AViewOverTheReceivedBytes) {
  uint8_t block[16];
  std::memcpy(block, "0123456789abcdef", 16);
  ReceiveBlockView view{block, sizeof block, 4, 10};
  auto* provider = reinterpret_cast<CProvider*>(&view);  // only compared
  CUnixSGRecvBuffer b(provider, &view);
  uint64_t length = 0;
  EXPECT_EQ(b.getLength(&length), kStatusSuccess);
  EXPECT_EQ(length, 6u);
  char out[16] = {};
  length = 100;
  EXPECT_EQ(b.copy(out, &length), kStatusSuccess);
  EXPECT_EQ(std::string(out, length), "456789");
  length = 2;
  b.copy(out, &length);
  EXPECT_EQ(std::string(out, 2), "45");
  EXPECT_EQ(b.add(out, 1), kStatusSilNotSupported);
  EXPECT_EQ(b.reset(), kStatusSilNotSupported);
  EXPECT_TRUE(b.belongsToProvider(provider));
  EXPECT_FALSE(b.belongsToProvider(nullptr));
}

class SilSockSGRecvDGBuffer : public krv::testing::EngineTest {};

TEST_F(SilSockSGRecvDGBuffer, AnOwnedBlockThatADatagramFills) {
  CSGBuffer* made = nullptr;
  ASSERT_EQ(CUnixSGRecvDGBuffer::create(64, &made), kStatusSuccess);
  auto* b = static_cast<CUnixSGRecvDGBuffer*>(made);
  uint64_t capacity = 0;
  uint8_t* data = b->getBuffer(&capacity);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(capacity, 64u);
  EXPECT_EQ(b->getBuffer(nullptr), nullptr);
  std::memcpy(data, "datagram", 8);
  EXPECT_EQ(b->setLength(8), kStatusSuccess);
  EXPECT_EQ(b->setLength(65), kStatusSilInvalidArg);
  uint64_t length = 0;
  b->getLength(&length);
  EXPECT_EQ(length, 8u) << "a refused length leaves the old one";
  char out[16] = {};
  length = 16;
  EXPECT_EQ(b->copy(out, &length), kStatusSuccess);
  EXPECT_EQ(std::string(out, length), "datagram");
  EXPECT_FALSE(b->belongsToProvider(nullptr));
  EXPECT_EQ(b->add(out, 1), kStatusSilNotSupported);
  EXPECT_EQ(b->reset(), kStatusSilNotSupported);
  release(made);

  ASSERT_EQ(CUnixSGRecvDGBuffer::create(0, &made), kStatusSuccess);
  EXPECT_TRUE(static_cast<CUnixSGRecvDGBuffer*>(made)->isValid());
  length = 4;
  EXPECT_EQ(made->copy(out, &length), kStatusSuccess);
  EXPECT_EQ(length, 0u);
  release(made);
  EXPECT_EQ(CUnixSGRecvDGBuffer::create(4, nullptr), kStatusSilInvalidArg);
}

TEST_F(SilSockSGRecvDGBuffer, TheFixedBufferHolds1500BytesInline) {
  auto* b = new CUnixSGRecvDGBufferFixed();
  uint64_t capacity = 0;
  uint8_t* data = b->getBuffer(&capacity);
  EXPECT_EQ(capacity, 1500u);
  EXPECT_GE(data, reinterpret_cast<uint8_t*>(b));
  EXPECT_LT(data, reinterpret_cast<uint8_t*>(b) + sizeof *b);
  EXPECT_EQ(b->setLength(1500), kStatusSuccess);
  EXPECT_EQ(b->setLength(1501), kStatusSilInvalidArg);
  release(b);  // frees nothing but the object (ASan would see a bad free)
}

}  // namespace
