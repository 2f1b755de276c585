/*
 * Checks the in-memory store for sniffed pcap captures, and one sniff run through the job desk.
 * CaptureStore gives each capture a new id, finds captures by id, and evicts the oldest until both
 * its count bound and its byte bound hold; helpers map ids to /captures/<id>.pcap paths and back.
 * The last test runs JobDesk with a fake step runner, then reads the capture link from the
 * numbered log entry and the bytes from the store.
 */
#include "app/mesh/captures.hpp"
#include "app/mesh/jobs.hpp"
#include "app/state.hpp"
#include "devices/steps.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tavrix::app {
namespace {

// In "one large pushes several out", 30+30+30+90 makes 180, and dropping the oldest three brings
// it to 90, within 100. A capture that is over the byte bound by itself is not kept and evicts
// nothing, so the older 30 stays.
TEST(CaptureStore, DropsTheOldestUntilCountAndBytesHold) {
  struct Case {
    const char* name;
    std::size_t max_count;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;  // stored in this order
    std::vector<bool> kept;          // which of them are still found
  };
  const Case cases[] = {
      {"count", 3, 1000, {10, 10, 10, 10}, {false, true, true, true}},
      {"bytes", 10, 100, {40, 40, 40}, {false, true, true}},
      {"exactly the bytes", 10, 100, {50, 50}, {true, true}},
      {"one large pushes several out", 10, 100, {30, 30, 30, 90}, {false, false, false, true}},
      {"larger than the bound alone", 10, 100, {30, 101}, {true, false}},
      {"both bounds, count first", 2, 100, {10, 10, 10}, {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStore store(c.max_count, c.max_bytes);
    std::vector<std::string> ids;
    for (std::size_t size : c.sizes) ids.push_back(store.store("laptop:2e8a:0003", std::string(size, 'x'), 7));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(store.find(ids[i]).has_value(), c.kept[i]) << i;
      if (c.kept[i]) bytes += c.sizes[i];
    }
    EXPECT_EQ(store.bytes(), bytes);
    EXPECT_LE(store.size(), c.max_count);
  }
}

// Five 16 MiB captures make 80 MiB, so the first one goes and four stay at exactly 64 MiB. Ten
// small ones then push the count past 10, which evicts all four large ones, ids[1] to ids[4].
TEST(CaptureStore, TheDefaultBoundsAreTenAnd64MiB) {
  CaptureStore store;
  const std::string mib16(16 * 1024 * 1024, 'x');
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(store.store("d", mib16, 1));
  EXPECT_FALSE(store.find(ids[0]));
  EXPECT_TRUE(store.find(ids[1]));
  EXPECT_EQ(store.bytes(), 64u * 1024 * 1024);
  for (int i = 0; i < 10; ++i) ids.push_back(store.store("d", "small", 1));
  EXPECT_EQ(store.size(), 10u);
  EXPECT_FALSE(store.find(ids[4])) << "the eleventh pushes out the oldest";
  EXPECT_TRUE(store.find(ids[5]));
}

// With room for only two, most of the 50 captures are evicted, yet no id comes back. The file name
// turns the space, slash and quote of the device id into underscores and appends the stored number
// after a hyphen.
TEST(CaptureStore, IdsNeverRepeatAndFindGivesWhatWasStored) {
  CaptureStore store(2, 100);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(seen.insert(store.store("d", "x", 1)).second);
  EXPECT_EQ(seen.begin()->front(), 'c');
  const std::string id = store.store("usb dev/1\"", "pcap", 1765590000123);
  const auto found = store.find(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->pcap, "pcap");
  EXPECT_EQ(found->device_id, "usb dev/1\"");
  EXPECT_EQ(capture_file_name(*found), "usb_dev_1_-1765590000123.pcap");
  EXPECT_EQ(capture_id_of(capture_path(id)), id);
}

// Only the three listed four-byte openings, followed by the rest of a header, count as pcap.
// capture_id_of needs the /captures/ prefix, the .pcap suffix and a non-empty id between them.
TEST(Captures, PcapFilesAndPathsAreRecognised) {
  const std::string tail(20, '\0');
  EXPECT_TRUE(looks_like_pcap(std::string("\xD4\xC3\xB2\xA1", 4) + tail));
  EXPECT_TRUE(looks_like_pcap(std::string("\xA1\xB2\xC3\xD4", 4) + tail));
  EXPECT_TRUE(looks_like_pcap(std::string("\x4D\x3C\xB2\xA1", 4) + tail));
  EXPECT_FALSE(looks_like_pcap(std::string("\xD4\xC3\xB2\xA1", 4) + tail.substr(1))) << "shorter than its header";
  EXPECT_FALSE(looks_like_pcap(std::string("\x0A\x0D\x0D\x0A", 4) + tail)) << "pcapng is another format";
  EXPECT_FALSE(looks_like_pcap(""));

  EXPECT_EQ(capture_id_of("/captures/c1-2.pcap"), "c1-2");
  EXPECT_FALSE(capture_id_of("/captures/.pcap"));
  EXPECT_FALSE(capture_id_of("/captures/c1-2"));
  EXPECT_FALSE(capture_id_of("/capture/c1-2.pcap"));
}

}  // namespace
}  // namespace tavrix::app

namespace tavrix::app {
namespace {

// app --execute: this container's own sniff hands its capture over with the
// outcome, and the operation leaves the device's mount state as it was.
TEST(ThisContainersSniff, KeepsItsCaptureWithoutTouchingTheMountState) {
  boost::asio::io_context io{1};
  AppState state(false, false);
  state.mounts.with([](devices::MountOverrides& mounts) { mounts["this-container:2e8a:0003"] = "this-container"; });
  const std::string pcap = std::string("\xD4\xC3\xB2\xA1", 4) + std::string(40, 'p');
  std::vector<devices::Step> ran;
  // The fake runner records each step and reports it done at once with status 0, and gives back
  // the pcap only for the usb_sniff step.
  JobDesk jobs(io, state, [&](const devices::Step& step, std::function<void(devices::StepOutcome)> done) {
    ran.push_back(step);
    done(devices::StepOutcome{.done = true,
                              .exit_status = 0,
                              .output = "ok",
                              .capture = step.op == devices::StepOp::usb_sniff ? pcap : ""});
  });
  auto steps = devices::plan_steps("[this-container] modprobe usbmon ; capture usbmonX for 2e8a:0003 \u2192 pcap");
  ASSERT_TRUE(steps) << steps.error();
  Json entry{{"op", "sniff"}, {"status", "queued"}};
  // The entry is logged before the job starts, so start gets its number and writes the steps and
  // the outcome into that same record.
  const std::uint64_t number = log_action_numbered(state, JobDesk::running_entry(entry, *steps));
  jobs.start(JobSubject{"this-container:2e8a:0003", "sniff", "this-container", std::nullopt, std::nullopt,
                        JobKind::device_operation},
             *steps, number);
  io.run_for(std::chrono::seconds(2));

  ASSERT_EQ(ran.size(), 2u);
  const Json logged = state.actions.with([&](Ring<Json>& log) { return *log.pushed_as(number); });
  EXPECT_EQ(logged["outcome"], "done");
  EXPECT_EQ(logged["status"], "queued");
  // Only the second step, the sniff, carries a capture link. The entry's status stays "queued"
  // while its outcome becomes "done".
  EXPECT_FALSE(logged["steps"][0].contains("capture"));
  const std::string link = logged["steps"][1].value("capture", "");
  const auto id = capture_id_of(link);
  ASSERT_TRUE(id) << logged;
  const auto kept = state.captures.with([&](const CaptureStore& store) { return store.find(*id); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->pcap, pcap);
  EXPECT_EQ(kept->device_id, "this-container:2e8a:0003");
  // The mount override set before the run is unchanged, and nothing is left in carried.
  EXPECT_EQ(state.mounts.get().at("this-container:2e8a:0003"), "this-container");
  EXPECT_TRUE(state.carried.get().empty());
}

}  // namespace
}  // namespace tavrix::app
