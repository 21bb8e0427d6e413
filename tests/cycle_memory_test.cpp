// SPDX-License-Identifier: Apache-2.0
// The memory a cycle hands on to the next: each owner keeps its own blocks
// (nothing is shared through the process), the readings and the cycle take
// them from and give them back to the owner they are handed, and a worker
// that outlives its cycle keeps its owner alive.
#include "agent/cycle_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/cycle.h"
#include "agent/workers.h"
#include "readings/socket_diag.h"
#include "readings/socket_table.h"
#include "tests/test_util.h"

namespace agent {
namespace {

constexpr auto Forever = std::chrono::steady_clock::time_point::max();

readings::HostTree socketsHost() { return testutil::procTree(testutil::fixture("sockets_host/proc")); }

class CountingVisitor final : public readings::SocketRowVisitor {
 public:
  size_t Rows = 0;
  void expect(size_t) override {}
  void row(const readings::SocketRow&) override { ++Rows; }
};

// A reading keeps its rows' storage, and its row count, in the memory it is
// handed and in no other: a second owner, or a reading without one, sees
// nothing of it.
TEST(SocketMemory, AReadingKeepsItsStorageInItsOwnMemoryOnly) {
  readings::SocketMemory first, second;
  // A block the reading can take (a small table expects 1024 rows).
  std::vector<readings::SocketLine> block;
  block.reserve(2000);
  const readings::SocketLine* storage = block.data();
  first.Rows.keep(std::move(block));
  CountingVisitor visitor;
  readings::SocketReadOptions options;
  options.Memory = &first;
  ASSERT_TRUE(readings::visitInetSockets(socketsHost(), visitor, options).ok());
  ASSERT_GT(visitor.Rows, 0u);
  EXPECT_EQ(visitor.Rows, first.LastRowCount.load());
  EXPECT_EQ(0u, second.LastRowCount.load());

  // The reading wrote into that block and gave it back to `first`; `second`
  // holds none, so it hands out a fresh block of the need and an eighth.
  std::vector<readings::SocketLine> kept = first.Rows.take(1024);
  EXPECT_EQ(storage, kept.data());
  std::vector<readings::SocketLine> fresh = second.Rows.take(800);
  EXPECT_EQ(size_t{900}, fresh.capacity());
  first.Rows.keep(std::move(kept));

  // A reading without a memory changes neither.
  CountingVisitor alone;
  ASSERT_TRUE(readings::visitInetSockets(socketsHost(), alone).ok());
  EXPECT_EQ(visitor.Rows, alone.Rows);
  EXPECT_EQ(0u, second.LastRowCount.load());
  EXPECT_EQ(visitor.Rows, first.LastRowCount.load());
}

// The sock_diag receive buffer goes back to the memory a reading of the
// live tables is handed, and the next reading receives into the same block.
TEST(SocketMemory, TheDumpsReceiveBufferIsKept) {
  readings::SocketMemory memory;
  readings::SocketReadOptions options;
  options.Memory = &memory;
  options.Source = readings::TableSource::SockDiag;
  CountingVisitor first;
  base::Status read = readings::visitInetSockets(readings::HostTree{}, first, options);
  if (!read.ok()) GTEST_SKIP() << "no sock_diag here: " << read.error().Message;
  std::vector<readings::DiagByte> kept = memory.DiagBuffer.take(readings::SocketDiag::InitialBuffer);
  ASSERT_GE(kept.capacity(), readings::SocketDiag::InitialBuffer);
  const readings::DiagByte* block = kept.data();
  memory.DiagBuffer.keep(std::move(kept));

  CountingVisitor second;
  ASSERT_TRUE(readings::visitInetSockets(readings::HostTree{}, second, options).ok());
  EXPECT_EQ(block, memory.DiagBuffer.take(readings::SocketDiag::InitialBuffer).data());
}

// The network worker writes the records into the storage its memory keeps,
// and the cycle hands the records' storage back there once encoded.
TEST(CycleMemory, RecordsGoThroughTheMemoryTheWorkerIsHanded) {
  CycleMemory memory;
  std::vector<Connection> block;
  block.reserve(1000);  // within twice the fixture's rows and the slack
  const Connection* storage = block.data();
  memory.Connections.keep(std::move(block));
  NetworkResult got = networkWorker(socketsHost(), Forever, &memory);
  ASSERT_TRUE(got.Conns.has_value());
  EXPECT_EQ(storage, got.Conns->data());
  EXPECT_EQ(networkWorker(socketsHost()), got);  // the same result from fresh memory

  auto shared = std::make_shared<CycleMemory>();
  CycleSources sources = CycleSources::host(socketsHost(), shared);
  const Connection* records = nullptr;
  sources.NetworkBody = [&](std::chrono::steady_clock::time_point) {
    NetworkResult r = networkWorker(socketsHost(), Forever, shared.get());
    records = r.Conns ? r.Conns->data() : nullptr;
    return r;
  };
  std::string delivered;
  runCycle("web-1", sources, [&](std::string_view body) { delivered = body; });
  ASSERT_NE(nullptr, records);
  EXPECT_EQ(delivered, shared->Body);
  EXPECT_EQ(records, shared->Connections.take(1).data());
}

// A worker past its deadline may run after the cycle, the sources and the
// loop are gone: its body holds the tree and the memory itself.
TEST(CycleMemory, AWorkerBodyOutlivesItsSources) {
  NetworkBody late;
  std::weak_ptr<CycleMemory> watched;
  {
    auto memory = std::make_shared<CycleMemory>();
    watched = memory;
    late = CycleSources::host(socketsHost(), memory).NetworkBody;
  }
  EXPECT_FALSE(watched.expired());
  NetworkResult got = late(Forever);
  ASSERT_TRUE(got.Conns.has_value());
  EXPECT_EQ(got.Conns->size(), watched.lock()->Sockets.LastRowCount.load());
  late = nullptr;
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace agent
