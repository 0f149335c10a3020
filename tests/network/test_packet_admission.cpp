// Packet admission: which hook results are frame numbers, which network
// set-ups are refused, and admission itself on a runtime built from a network
// graph but driven by the test, one call at a time: slots, parking, eviction,
// slot priority, in-frame numbering, concurrent admission, late packets, and
// the rate limit on the warnings about discarded packets.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "admission_hooks.hpp"
#include "net_engine.hpp"
#include "graph/graph_gen.hpp"
#include "network/packet_header.hpp"
#include "runtime/compile/graph_compiled.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_management.hpp"
#include "scheduler/scheduler.hpp"
#include "udp_fixture.hpp"

using namespace varek_core;
using varek_test::LogCapture;
using varek_test::free_port_range;
using varek_test::lines_with;
using varek_types::CmTypes;
using varek_types::Tag;
using namespace net_fixture;

TEST(PacketNumber, AcceptsNonNegativeIntegersOnly) {
  using varek_types::i128;
  using varek_types::u128;
  struct Case {
    const char* what;
    CmTypes value;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"U8", CmTypes::U8(5), 5},
      {"U16", CmTypes::U16(65535), 65535},
      {"U32", CmTypes::U32(5), 5},
      {"U64 max", CmTypes::U64(UINT64_MAX), UINT64_MAX},
      {"Usize", CmTypes::Usize(7), 7},
      {"U128 low bits", CmTypes::U128((u128{1} << 64) + 5), 5},
      {"I8", CmTypes::I8(5), 5},
      {"I16", CmTypes::I16(0), 0},
      {"I32", CmTypes::I32(5), 5},
      {"I64", CmTypes::I64(INT64_MAX), static_cast<uint64_t>(INT64_MAX)},
      {"I128", CmTypes::I128(5), 5},
      {"I8 negative", CmTypes::I8(-1), std::nullopt},
      {"I64 negative", CmTypes::I64(-1), std::nullopt},
      {"I128 negative", CmTypes::I128(-(i128{1} << 70)), std::nullopt},
      {"Isize", CmTypes::Isize(5), std::nullopt},
      {"F64", CmTypes::F64(5.0), std::nullopt},
      {"F32", CmTypes::F32(5.0f), std::nullopt},
      {"Bool", CmTypes::Bool(true), std::nullopt},
      {"Char", CmTypes::Char(U'5'), std::nullopt},
      {"None", CmTypes::None(), std::nullopt},
      {"String", CmTypes::String("5"), std::nullopt},
      {"Bytes", CmTypes::Bytes({5}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_number_of(c.value), c.expected) << c.what;
}

TEST(NetworkRequest, RefusesUnresolvedHooksAndZeroRequestedReceivers) {
  auto fn = [](std::span<const CmTypes>) { return CmTypes::None(); };
  GraphNetworkConfig ok;
  ok.extract_packet_func = +fn;
  ok.id_function = +fn;
  EXPECT_EQ(check_network_request(ok, 1), std::nullopt);

  auto no_extract = ok;
  no_extract.extract_packet_func.reset();
  auto no_id = ok;
  no_id.id_function.reset();
  auto no_index = ok;  // an absent index function falls back to arrival order
  no_index.index_function.reset();
  EXPECT_EQ(check_network_request(no_index, 2), std::nullopt);
  EXPECT_EQ(check_network_request(no_extract, 1),
            "network_config extract_packet_func does not name a registered function");
  EXPECT_EQ(check_network_request(no_id, 1), "network_config id_function does not name a registered function");
  EXPECT_EQ(check_network_request(ok, 0), "receiver_threads must be >= 1 when the graph has a network_config (got 0)");
}

TEST(PacketAdmission, AShardAdmitsItsFramesAndCountsEveryOtherFrameOnce) {
  // Rank 1 of 3: frames 1, 4, 7 are its own; the others (every frame sent to
  // every host) are counted once per frame, never admitted, parked or dropped.
  NetSetup n;
  n.frame_packets = 2;
  n.slots = 3;
  n.max_frames = 3;  // the rank's share of 9 frames
  n.shard = FrameShard{1, 3};
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  for (uint64_t f = 0; f < 9; ++f)
    for (uint32_t i = 0; i < 2; ++i) e.receive(datagram(f, i));
  const NetworkInfra& net = e.sd->network;
  EXPECT_EQ(net.frames_received.load(), 3u);
  EXPECT_EQ(net.other_shard_frames.load(), 6u);
  EXPECT_EQ(net.other_shard_packets.load(), 12u);
  EXPECT_EQ(net.dropped_frames.load(), 0u);
  EXPECT_TRUE(e.parked_frames().empty());
  // The frames holding slots: exactly this rank's.
  std::set<uint64_t> held;
  for (const auto& [frame, slot] : e.sd->slot_data.table.copy_for_outside_reader().second) held.insert(frame);
  EXPECT_EQ(held, (std::set<uint64_t>{1, 4, 7}));
  // A frame number beyond the tracked range is still another shard's packet.
  e.receive(datagram(3'000'000'000, 0));
  EXPECT_EQ(net.other_shard_packets.load(), 13u);
  EXPECT_EQ(net.other_shard_frames.load(), 6u);
  EXPECT_EQ(net.dropped_frames.load(), 0u);
}

TEST(PacketAdmission, FullBufferDropsTheHigherOfTheNewFrameAndTheHighestParked) {
  // One slot (held by frame 0) and room for two parked packets, both taken by
  // frame 5. A packet of a lower frame evicts frame 5; a packet of a higher
  // frame, or of frame 5 itself, is the one dropped.
  struct Case {
    uint64_t incoming;
    uint64_t dropped;
    std::vector<uint64_t> parked_after;
  };
  const Case cases[] = {
      {3, 5, {3}},
      {9, 9, {5, 5}},
      {5, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "incoming frame " << c.incoming);
    NetSetup n;
    n.buffer_depth = 2;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    EXPECT_EQ(e.admit(0, datagram(0, 0)).size(), 1u);
    EXPECT_TRUE(e.admit(5, datagram(5, 0)).empty());
    EXPECT_TRUE(e.admit(5, datagram(5, 1)).empty());
    ASSERT_EQ(e.parked_frames(), (std::vector<uint64_t>{5, 5}));
    {
      LogCapture log;
      EXPECT_TRUE(e.admit(c.incoming, datagram(c.incoming, 2)).empty());
      EXPECT_EQ(lines_with(log.text(), {"WARN", "frame dropped", fmt::format("frame={} ", c.dropped),
                                        "total_dropped=1", "reason=pending-frame buffer full"})
                    .size(),
                1u)
          << log.text();
    }
    EXPECT_EQ(e.parked_frames(), c.parked_after);
    EXPECT_EQ(e.sd->network.parked_packets.load(), c.parked_after.size());
    EXPECT_EQ(e.sd->network.dropped_frames.load(), 1u);
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 1u);  // a dropped frame counts as finished

    // A later packet of the dropped frame is discarded without a word, and
    // counted as lost.
    const uint64_t lost = e.sd->network.dropped_frame_packets.load();
    LogCapture log;
    EXPECT_TRUE(e.admit(c.dropped, datagram(c.dropped, 3)).empty());
    EXPECT_EQ(e.sd->network.dropped_frame_packets.load(), lost + 1);
    EXPECT_EQ(e.parked_frames(), c.parked_after);
    EXPECT_EQ(e.sd->network.dropped_frames.load(), 1u);
    EXPECT_TRUE(lines_with(log.text(), {"WARN"}).empty()) << log.text();
  }
}

TEST(PacketAdmission, AFullBufferNeverDropsAFrameThatHoldsASlot) {
  // Frame 5's packets are parked when another thread gives frame 5 a slot
  // (made here by hand). That frame waits for exactly those packets: the full
  // buffer drops the arriving frame instead, lower or higher.
  for (uint64_t incoming : {3u, 9u}) {
    SCOPED_TRACE(testing::Message() << "incoming frame " << incoming);
    NetSetup n;
    n.buffer_depth = 2;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    EXPECT_EQ(e.admit(0, datagram(0, 0)).size(), 1u);
    EXPECT_TRUE(e.admit(5, datagram(5, 0)).empty());
    EXPECT_TRUE(e.admit(5, datagram(5, 1)).empty());
    {
      SlotTable::Write table = e.sd->slot_data.table.write();
      table.frames().emplace_back(5, 0);
    }
    EXPECT_TRUE(e.admit(incoming, datagram(incoming, 2)).empty());
    EXPECT_EQ(e.parked_frames(), (std::vector<uint64_t>{5, 5}));
    EXPECT_EQ(e.sd->network.dropped_frames.load(), 1u);
    EXPECT_FALSE(e.sd->network.frame_dropped[5].load());
    EXPECT_TRUE(e.sd->network.frame_dropped[incoming].load());
  }
}

TEST(PacketAdmission, AFrameWithoutPacketsForTheTimeoutGetsItsMissingPacketsAsNone) {
  // Frame 7 (4 packets) gets packets 0 and 2, then nothing: a lost datagram or
  // a stray frame number. Past the timeout its missing packets are filled in
  // once, so the slot can complete; a late real packet is then a duplicate.
  for (bool index_function : {true, false}) {
    SCOPED_TRACE(index_function ? "index function" : "arrival order");
    NetSetup n;
    n.index_function = index_function;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    EXPECT_EQ(e.admit(7, datagram(7, 0)).size(), 1u);
    EXPECT_EQ(e.admit(7, datagram(7, 2)).size(), 1u);
    const int64_t last = e.net().slot_admission[0].last_packet_ns.load();
    const int64_t timeout = e.net().incomplete_frame_timeout.count();
    ASSERT_NE(last, 0);
    std::vector<BatchItem> batch;
    expire_incomplete_frames(*e.sd, last + timeout - 1, 0, batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(e.sd->network.frames_received.load(), 0u);

    LogCapture log;
    expire_incomplete_frames(*e.sd, last + timeout, 0, batch);
    std::vector<uint64_t> filled;
    for (const BatchItem& item : batch) {
      filled.push_back(item.info.index);
      ASSERT_TRUE(item.value && item.value->is(Tag::None));
      EXPECT_EQ(item.info.gen, e.sd->slot_data.gen32(0));
    }
    const std::vector<uint64_t> missing = index_function ? std::vector<uint64_t>{1, 3} : std::vector<uint64_t>{2, 3};
    EXPECT_EQ(filled, missing);
    EXPECT_EQ(e.sd->network.frames_received.load(), 1u);
    EXPECT_EQ(lines_with(log.text(), {"WARN", "incomplete frame timed out", "frame=7 ", "missing=2"}).size(), 1u)
        << log.text();

    // Once only, and a late packet of the frame adds nothing.
    batch.clear();
    expire_incomplete_frames(*e.sd, last + 10 * timeout, 0, batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(e.admit(7, datagram(7, 1)).empty());
    EXPECT_EQ(e.sd->network.frames_received.load(), 1u);
  }
}

TEST(PacketAdmission, SlotPriorityHoldsTheNextFramesPacketsUntilItsSlotIsActive) {
  // Slots 2 under slot priority: frame 0 runs in slot 0, frame 1 is assigned
  // slot 1 in Buffering state and its packets wait in the slot's own list.
  // When frame 0 completes, slot 1 becomes Active and gets them, packet i in
  // instance i.
  for (bool index_function : {true, false}) {
    SCOPED_TRACE(index_function ? "index function" : "arrival order");
    NetSetup n;
    n.slots = 2;
    n.slot_priority = true;
    n.index_function = index_function;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    std::vector<BatchItem> batch;
    for (uint32_t i = 0; i < n.frame_packets; ++i) {
      auto b = e.admit(0, datagram(0, i));
      batch.insert(batch.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    }
    for (uint32_t i = 0; i < n.frame_packets; ++i) EXPECT_TRUE(e.admit(1, datagram(1, i)).empty());
    EXPECT_EQ(e.parked_count(1), n.frame_packets);
    EXPECT_EQ(e.sd->slot_data.active_mask.load(), 0b01u);
    EXPECT_EQ(e.sd->network.frames_received.load(), 2u);

    e.drive(batch);
    e.check_slots_pass();  // completes frame 0, activates slot 1, hands its packets over
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 1u);
    EXPECT_EQ(e.sd->slot_data.active_mask.load(), 0b10u);
    EXPECT_TRUE(e.parked_count(1) == 0);
    for (uint32_t i = 0; i < n.frame_packets; ++i) {
      auto h = header_of(e.stored(1, i));
      ASSERT_TRUE(h) << i;
      EXPECT_EQ(h->frame, 1u);
      EXPECT_EQ(h->index, i);
    }
    EXPECT_EQ(e.slot(1).slot_pending_tasks.load(), 0u);
    e.check_slots_pass();
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 2u);
  }
}

TEST(PacketAdmission, WithoutIndexFunctionPacketsAreNumberedInArrivalOrder) {
  // The header's index is not read: arrival k becomes instance k, whatever the
  // header says, and a fifth packet of a four-packet frame has no instance.
  NetSetup n;
  n.index_function = false;
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  const uint32_t header_index[] = {3, 1, 2, 0};
  for (uint32_t k = 0; k < 4; ++k) {
    auto b = e.admit(0, datagram(0, header_index[k]));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].info.index, k);
    EXPECT_EQ(header_of(b[0].value)->index, header_index[k]);
    e.drive(b);
  }
  EXPECT_EQ(e.sd->network.frames_received.load(), 1u);
  LogCapture log;
  EXPECT_TRUE(e.admit(0, datagram(0, 0)).empty());
  EXPECT_EQ(lines_with(log.text(), {"WARN", "packet index beyond frame_packets, discarded", "frame=0", "index=4",
                                    "frame_packets=4"})
                .size(),
            1u)
      << log.text();
  EXPECT_EQ(e.sd->network.frames_received.load(), 1u);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(header_of(e.stored(0, k))->index, header_index[k]);
}

TEST(PacketAdmission, TwoThreadsAdmittingOneFrameReleaseItOnceWithEachInstanceOnce) {
  // Two resolution threads admit packets of the same frame at the same time.
  // With an index function both deliver every index (UDP duplicates): each
  // index must be admitted once. Without one each delivers half: arrival
  // numbering must hand out every instance once. Either way the frame is
  // received exactly once.
  constexpr uint64_t kFrames = 100;
  for (bool index_function : {true, false}) {
    SCOPED_TRACE(index_function ? "index function" : "arrival order");
    NetSetup n;
    n.frame_packets = 8;
    n.index_function = index_function;
    n.max_frames = kFrames;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    for (uint64_t f = 0; f < kFrames; ++f) {
      std::vector<BatchItem> batches[2];
      std::barrier start(2);
      auto admit_all = [&](int t) {
        start.arrive_and_wait();
        for (uint32_t k = 0; k < n.frame_packets; ++k) {
          const uint32_t i = t == 0 ? k : static_cast<uint32_t>(n.frame_packets - 1 - k);
          if (!index_function && (i % 2) != static_cast<uint32_t>(t)) continue;
          admit_packet(*e.sd, f, CmTypes::Bytes(datagram(f, i)), PacketOrigin{0, static_cast<uint64_t>(t), {}},
                       static_cast<uint64_t>(t), batches[t]);
        }
      };
      std::thread other(admit_all, 1);
      admit_all(0);
      other.join();
      std::multiset<uint64_t> instances;
      for (auto& b : batches)
        for (auto& item : b) instances.insert(item.info.index);
      std::multiset<uint64_t> want;
      for (uint64_t i = 0; i < n.frame_packets; ++i) want.insert(i);
      ASSERT_EQ(instances, want) << "frame " << f;
      ASSERT_EQ(e.sd->network.frames_received.load(), f + 1);
      for (auto& b : batches) e.drive(b);
      e.check_slots_pass();
      ASSERT_EQ(e.sd->telemetry.frames_completed.load(), f + 1);
    }
    if (index_function) {
      const BadPacketLog& bad = *e.net().ingest.bad_packets;
      EXPECT_EQ(bad.total(0, BadPacket::DuplicateIndex) + bad.total(1, BadPacket::DuplicateIndex),
                kFrames * n.frame_packets);
    }
  }
}

TEST(PacketAdmission, LatePacketOfAFinishedFrameLeavesEverySlotAsItWas) {
  // Frame 0 completes in slot 0. A late packet of it must not open the frame
  // again, nor touch the slot, whether the slot is free or already holds the
  // next frame: no stored value, no count, no index bit, no generation change.
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "slot holds frame 1" : "slot free");
    NetSetup n;
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    for (uint32_t i = 0; i < n.frame_packets; ++i) {
      auto b = e.admit(0, datagram(0, i));
      e.drive(b);
    }
    e.check_slots_pass();
    ASSERT_EQ(e.sd->telemetry.frames_completed.load(), 1u);
    if (reused) {
      auto b = e.admit(1, datagram(1, 2));
      ASSERT_EQ(b.size(), 1u);
      e.drive(b);
    }
    auto& a = e.slot(0);
    const uint64_t gen = a.gen.load(), count = a.packet_count.load(), pending = a.slot_pending_tasks.load();
    const uint64_t mask = e.sd->slot_data.active_mask.load(), indexes = e.sd->network.received_indexes[0].load();
    std::vector<std::optional<CmTypes>> cells;
    for (uint32_t i = 0; i < n.frame_packets; ++i) cells.push_back(e.stored(0, i));

    LogCapture log;
    EXPECT_TRUE(e.admit(0, datagram(0, 1)).empty());
    EXPECT_TRUE(e.admit(0, datagram(0, 2)).empty());
    EXPECT_EQ(lines_with(log.text(), {"WARN", "packet of a finished frame, discarded", "frame=0"}).size(), 2u)
        << log.text();
    EXPECT_EQ(a.gen.load(), gen);
    EXPECT_EQ(a.packet_count.load(), count);
    EXPECT_EQ(a.slot_pending_tasks.load(), pending);
    EXPECT_EQ(e.sd->slot_data.active_mask.load(), mask);
    EXPECT_EQ(e.sd->network.received_indexes[0].load(), indexes);
    // Frame 0 only, either way: frame 1 holds one packet of its frame's four.
    EXPECT_EQ(e.sd->network.frames_received.load(), 1u);
    EXPECT_EQ(e.sd->network.parked_packets.load(), 0u);
    EXPECT_TRUE(e.parked_count(0) == 0);
    for (uint32_t i = 0; i < n.frame_packets; ++i) {
      auto now = e.stored(0, i);
      ASSERT_EQ(now.has_value(), cells[i].has_value()) << i;
      if (now) {
        EXPECT_EQ(now->as_bytes(), cells[i]->as_bytes()) << i;
      }
    }
  }
}

TEST(PacketAdmission, FloodOfBadPacketsWritesAFewLinesPerKindAndSocketAndCountsEveryOne) {
  // 400 frames of 8 packets, each sent twice, used to print 3200 warnings.
  // Now: five lines per kind and socket, then at most one a second with the
  // number suppressed, and the exact counts at the end.
  NetSetup n;
  n.frame_packets = 8;
  n.slots = 4;
  n.max_frames = 400;
  n.buffer_depth = 64;
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t f = 0; f < 400; ++f) {
    for (uint32_t i = 0; i < n.frame_packets; ++i) {
      const uint64_t socket = i % 2;
      e.receive(datagram(f, i), socket);
      e.receive(datagram(f, i), socket);  // duplicate
    }
    e.check_slots_pass();
  }
  for (uint64_t f = 0; f < 100; ++f) e.receive(datagram(f, 0), 1);  // finished frames
  for (uint64_t f = 0; f < 100; ++f) {
    e.receive(datagram(400, 100 + static_cast<uint32_t>(f)), 0);  // index beyond frame_packets
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string text = log.text();
  EXPECT_EQ(e.sd->telemetry.frames_completed.load(), 400u);

  struct Kind {
    const char* message;
    BadPacket kind;
    uint64_t socket;
    uint64_t sent;
  };
  const Kind kinds[] = {
      {"duplicate packet index, discarded", BadPacket::DuplicateIndex, 0, 1600},
      {"duplicate packet index, discarded", BadPacket::DuplicateIndex, 1, 1600},
      {"packet of a finished frame, discarded", BadPacket::FinishedFrame, 1, 100},
      {"packet index beyond frame_packets, discarded", BadPacket::IndexBeyondFrame, 0, 100},
  };
  BadPacketLog& bad = *e.net().ingest.bad_packets;
  for (const auto& k : kinds) {
    SCOPED_TRACE(testing::Message() << k.message << " socket " << k.socket);
    auto lines = lines_with(text, {"WARN", k.message, fmt::format("socket_id={}", k.socket)});
    EXPECT_GE(lines.size(), 5u);
    EXPECT_LE(lines.size(), 5u + static_cast<uint64_t>(seconds.count()) + 1) << text.substr(0, 4000);
    EXPECT_EQ(bad.total(k.socket, k.kind), k.sent);
    uint64_t reported = 0;
    for (const auto& l : lines) {
      const auto p = l.find("suppressed=");
      reported += p == std::string::npos ? 1 : 1 + std::stoull(l.substr(p + 11));
    }
    EXPECT_EQ(reported + bad.at(k.socket, k.kind).unreported(), k.sent);
  }
}

namespace {

// For the death tests: a packet through the hooks of `n`.
void receive_one(const NetSetup& n) {
  NetEngine e(n);
  if (!e.sd) std::exit(3);
  e.receive(datagram(0, 0));
  std::exit(0);
}

}  // namespace

TEST(PacketAdmissionDeathTest, HookResultThatIsNotANumberStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* id_function;
    const char* index_function;
    const char* message;
  };
  const Case cases[] = {
      {"hook_text_id", "packet_index", "ID function did not return a valid number for frame"},
      {"hook_negative_id", "packet_index", "ID function did not return a valid number for frame"},
      {"packet_frame_id", "hook_float_index", "index_function must return usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_function + std::string(" / ") + c.index_function);
    NetSetup n;
    n.id_function = c.id_function;
    n.index_name = c.index_function;
    EXPECT_EXIT(receive_one(n), testing::ExitedWithCode(101), c.message);
  }
}

TEST(NetworkRun, EachInstanceReceivesItsOwnPacket) {
  // The whole path, receiver to node: every packet carries its own data, and
  // the node instance i of each frame must see packet i of that frame, also
  // when the packets arrive out of order and over two sockets. Without an
  // index function packets take instances in arrival order, which two sockets
  // do not fix: each instance then sees one packet of its own frame, and each
  // packet reaches one instance.
  NetSetup n;
  n.nodes = R"([{"name": "rec", "factor": 4, "function": "hook_record",
                 "args": [{"type": "$ref", "value": "$index"}, {"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]}])";
  n.slots = 2;
  n.max_frames = 6;
  n.buffer_depth = 16;  // every frame waits for a slot rather than being dropped
  n.scheduler_kind = 2;
  for (bool index_function : {true, false}) {
    SCOPED_TRACE(index_function ? "index function" : "arrival order");
    n.index_function = index_function;
    net_test_hooks::clear();
    NetEngine e(n);
    ASSERT_TRUE(e.sd);
    varek_test::UdpSender tx;
    const uint32_t order[] = {2, 0, 3, 1};
    for (uint64_t f = 0; f < n.max_frames; ++f)
      for (uint32_t i : order) tx.send(static_cast<uint16_t>(e.port + i % 2), datagram(f, i));
    ASSERT_TRUE(e.rt->run_impl(std::nullopt).ok());
    EXPECT_EQ(e.sd->telemetry.frames_completed.load(), n.max_frames);
    std::map<std::pair<uint64_t, uint64_t>, int> seen, packets;
    for (const auto& r : net_test_hooks::received()) {
      if (index_function) {
        EXPECT_EQ(r.index, r.instance) << "frame " << r.frame;
      }
      EXPECT_EQ(r.data, data_of(r.frame, static_cast<uint32_t>(r.index))) << "frame " << r.frame;
      ++seen[{r.frame, r.instance}];
      ++packets[{r.frame, r.index}];
    }
    for (uint64_t f = 0; f < n.max_frames; ++f) {
      for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ((seen[{f, i}]), 1) << "frame " << f << " instance " << i;
        EXPECT_EQ((packets[{f, i}]), 1) << "frame " << f << " packet " << i;
      }
    }
  }
}

TEST(PacketAdmission, LateDuplicatesRacingFrameCompletionNeverReachTheNextFrame) {
  // One resolution thread completes frames (packets, batch, check_slots) while
  // another keeps admitting repeated datagrams of the frame just finished and
  // of the current one. A late packet must neither reopen its finished frame
  // (with one slot that would block every later frame) nor land in the next
  // frame's slot, where it would take the place of a genuine packet.
  constexpr uint64_t kFrames = 30000;
  NetSetup n;
  n.max_frames = kFrames;
  n.buffer_depth = 8;  // room for a whole frame that finds the slot briefly taken
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  std::atomic<uint64_t> current{0};
  std::atomic<bool> stop{false};
  std::thread late([&] {
    std::vector<BatchItem> batch;
    for (uint64_t k = 0; !stop.load(); ++k) {
      const uint64_t f = current.load();
      const uint64_t frame = (k & 1) && f > 0 ? f - 1 : f;
      admit_packet(*e.sd, frame, CmTypes::Bytes(datagram(frame, static_cast<uint32_t>(k % n.frame_packets))),
                   PacketOrigin{0, 1, {}}, 1, batch);
      if (!batch.empty()) e.sd->exec.strategy->drive_batch(*e.sd, batch, 1);
      batch.clear();
    }
  });
  SlotCheckState check;
  check.thread_id = 0;
  bool stuck = false;
  for (uint64_t f = 0; f < kFrames && !stuck; ++f) {
    current.store(f);
    std::vector<BatchItem> batch;
    for (uint32_t i = 0; i < n.frame_packets; ++i)
      admit_packet(*e.sd, f, CmTypes::Bytes(datagram(f, i)), PacketOrigin{0, 0, {}}, 0, batch);
    e.drive(batch);
    // Every packet now stored for the frame is one of its own, in its place.
    const uint64_t slot = e.sd->slot_data.at(0).slot_frames.load() == f ? 0 : ~uint64_t{0};
    if (slot == 0)
      for (uint32_t i = 0; i < n.frame_packets; ++i) {
        auto h = header_of(e.stored(0, i));
        if (h) {
          EXPECT_EQ(h->frame, f) << "instance " << i;
          EXPECT_EQ(h->index, i) << "frame " << f;
        }
      }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (e.sd->telemetry.frames_completed.load() < f + 1) {
      check_slots(*e.sd, check);
      process_received_packets(*e.sd, 0);  // parked packets get the freed slot
      if (std::chrono::steady_clock::now() > deadline) {
        stuck = true;
        break;
      }
    }
  }
  stop.store(true);
  late.join();
  EXPECT_FALSE(stuck) << "frames completed: " << e.sd->telemetry.frames_completed.load();
  EXPECT_EQ(e.sd->network.dropped_frames.load(), 0u);
}

TEST(PacketAdmission, AFreedSlotGoesToTheLowestParkedFrameNotToTheNextArrival) {
  // One slot. Frame 0 runs; frames 1 and 3 park. Frame 0 completes and, before
  // anything gives the parked frames the slot, a packet of frame 2 arrives:
  // it must queue behind frame 1, and the slot must go to frame 1, then 2.
  NetSetup n;
  n.buffer_depth = 16;
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  std::vector<BatchItem> batch;
  for (uint32_t i = 0; i < n.frame_packets; ++i) {
    auto b = e.admit(0, datagram(0, i));
    batch.insert(batch.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(e.admit(1, datagram(1, 0)).empty());
  EXPECT_TRUE(e.admit(3, datagram(3, 0)).empty());
  e.drive(batch);
  e.check_slots_pass();
  ASSERT_EQ(e.sd->telemetry.frames_completed.load(), 1u);
  EXPECT_TRUE(e.admit(2, datagram(2, 0)).empty());
  EXPECT_EQ(e.parked_frames(), (std::vector<uint64_t>{1, 2, 3}));
  process_received_packets(*e.sd, 0);  // gives the free slot to a parked frame
  EXPECT_EQ(e.slot(0).slot_frames.load(), 1u);
  EXPECT_EQ(e.parked_frames(), (std::vector<uint64_t>{2, 3}));
}

TEST(PacketAdmission, FloodOfDroppedFramesWritesAFewLinesAndCountsEveryOne) {
  // One slot and room for one parked packet: frame 0 runs, frame 1 parks and
  // every later frame is dropped as the newest. Beyond capacity that happens
  // for every frame, so the warning is rate-limited like the bad-packet ones
  // (the first 5 within a second), while the counters stay exact.
  NetSetup n;
  n.buffer_depth = 1;
  n.max_frames = 1000;
  NetEngine e(n);
  ASSERT_TRUE(e.sd);
  constexpr uint64_t kFrames = 200;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t f = 0; f < kFrames; ++f) e.admit(f, datagram(f, 0));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.sd->network.dropped_frames.load(), kFrames - 2);
  EXPECT_EQ(e.sd->network.dropped_frame_packets.load(), kFrames - 2);
  const auto lines = lines_with(log.text(), {"WARN", "frame dropped", "reason=pending-frame buffer full"});
  if (took < std::chrono::milliseconds(900)) {
    EXPECT_EQ(lines.size(), 5u) << log.text();
  }
  EXPECT_LE(lines.size(), 5u + std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1);
}
