// Admission rules that do not need a running engine: which hook results are
// frame numbers, and which network set-ups are refused up front.
#include <gtest/gtest.h>

#include "runtime/packet_processing.hpp"

using namespace varek_core;
using varek_types::CmTypes;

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
