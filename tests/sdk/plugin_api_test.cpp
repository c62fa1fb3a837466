// Helpers and typed views of the event record, as plug-in authors use them.
#include <dvrcore/plugin_api.h>

#include <gtest/gtest.h>

namespace tl::core {
namespace {

// The cases show that bit 0x4000 is ignored when naming, so 0x4001 names as video and 0x4000 alone
// as unspecified. Values with no name, such as 0x80 or 0x20000, give "unknown". 0x100000001 still
// names as video.
TEST(KindName, NamesIgnoreTheVariantBitAndUnknownValues) {
  struct Case {
    uint64_t kind;
    const char* name;
  } cases[] = {
      {0x1, "video"},       {0x4001, "video"},   {0x4000, "unspecified"}, {0x0, "unspecified"},
      {0x80, "unknown"},    {0x20000, "unknown"}, {0x2, "audio"},          {0x4, "alarm"},
      {0x8, "ptz"},         {0x10, "serial"},    {0x20, "watchdog"},      {0x40, "log"},
      {0x100, "config"},    {0x200, "decref"},   {0x400, "pos"},          {0x1000, "cancel"},
      {0x2000, "ipc"},      {0x8000, "crypto"},  {0x10000, "analytic"},   {0x100000001ull, "video"},
  };
  for (const auto& c : cases) EXPECT_STREQ(kindName(c.kind), c.name) << std::hex << c.kind;
}

// logIdOf reads the id byte above the low 16 bits, whatever bit 31 says. Matching compares that
// id, so 0x00051234 and 0x7F05FFFF (both id 5) match even though their low and top bits differ.
// The core's 0x80000000 and a bare 0 both have id 0, yet neither matches the other.
TEST(AddressWords, LogIdsAndMatching) {
  EXPECT_EQ(logIdOf(0x80000000), 0u);
  EXPECT_EQ(logIdOf(0x80050000), 5u);  // bit 31 with an id is a plug-in, not the core
  EXPECT_EQ(logIdOf(0x00050000), 5u);
  EXPECT_EQ(logIdOf(0), 0u);
  EXPECT_FALSE(addressesMatch(0x80000000, 0));
  EXPECT_FALSE(addressesMatch(0, 0x80000000));
  EXPECT_TRUE(addressesMatch(0x80000000, 0x80000000));
  EXPECT_TRUE(addressesMatch(0x00051234, 0x7F05FFFF));
  EXPECT_FALSE(addressesMatch(0x00050000, 0x00060000));
}

// Default construction of a typed view already fills the header sizes and versions, its kind and
// its flags, and leaves data and source empty. The flag words are checked as raw numbers.
TEST(TypedViews, DefaultRecordsCarryHeaderKindAndFlags) {
  LogEvt log;
  EXPECT_EQ(log.size, 224u);
  EXPECT_EQ(log.version, 1u);
  EXPECT_EQ(log.infoSize, 168u);
  EXPECT_EQ(log.infoVersion, 1u);
  EXPECT_EQ(log.kind, 0x40u);
  EXPECT_EQ(log.flags, 0x1000002u);
  EXPECT_EQ(ConfigEvt{}.flags, 0x1000010u);
  EXPECT_EQ(AlarmEvt{}.flags, 0x1000010u);
  EXPECT_EQ(StoredVideoEvt{}.flags, 0x4000000u);
  EXPECT_EQ(VideoOutEvt{}.streamFlags, DVR_STREAM_OUTPUT);
  EXPECT_EQ(log.data, nullptr);
  EXPECT_EQ(log.source, 0u);
}

// viewOf picks the view from kind, flags and the output bit together. The output view applies only
// when the kind is exactly 1, so 0x4001 with the output bit stays plain video. A stored ptz record
// still gets the ptz view.
TEST(TypedViews, ViewFollowsKindFlagsAndOutputBit) {
  auto make = [](uint64_t kind, uint64_t flags, uint8_t stream) {
    EventParms e{};
    e.kind = kind;
    e.flags = flags;
    e.streamFlags = stream;
    return e;
  };
  struct Case {
    EventParms e;
    EventView view;
  } cases[] = {
      {make(1, DVR_FLAG_LIVE, 0), EventView::video},
      {make(1, DVR_FLAG_LIVE, DVR_STREAM_OUTPUT), EventView::videoOut},
      {make(0x4001, DVR_FLAG_LIVE, DVR_STREAM_OUTPUT), EventView::video},  // not exactly 1
      {make(1, DVR_FLAG_STORED, DVR_STREAM_OUTPUT), EventView::storedVideo},
      {make(2, 0, DVR_STREAM_OUTPUT), EventView::audioOut},
      {make(2, DVR_FLAG_STORED, 0), EventView::storedAudio},
      {make(8, DVR_FLAG_STORED, 0), EventView::ptz},  // ptz has no stored view
      {make(0x100, DVR_FLAG_STORED, 0), EventView::config},
      {make(0x40, DVR_FLAG_STORED, 0), EventView::storedLog},
      {make(0x10000, DVR_FLAG_LIVE, 0), EventView::analytic},
      {make(0x200, 0, 0), EventView::none},
      {make(0x80, 0, 0), EventView::none},
  };
  // The kind in hex labels each failing case.
  for (const auto& c : cases) EXPECT_EQ(viewOf(c.e), c.view) << std::hex << c.e.kind;
}

}  // namespace
}  // namespace tl::core
