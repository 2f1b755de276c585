// The splice that joins two legs, and the desk that keeps relays: checked
// with legs whose reads and writes the test holds in its hands.
#include "app/mesh/relay.hpp"
#include "platform/splice.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>

namespace tavrix::app {
namespace {

namespace asio = boost::asio;

// Runs what is ready for up to `ms`; a loop that ran out of work runs again.
void pump(asio::io_context& io, int ms) {
  io.restart();
  io.run_for(std::chrono::milliseconds(ms));
}

// A leg driven by the test: reads are answered from `incoming` (or wait),
// writes are taken at once unless `hold_writes`.
class FakeLeg : public platform::ByteLeg {
 public:
  explicit FakeLeg(asio::io_context& io) : io_(io) {}

  void read_some(std::span<char> into, ReadDone done) override {
    pending_read_ = {into, std::move(done)};
    feed();
  }
  void write(std::span<const char> bytes, WriteDone done) override {
    written.append(bytes.data(), bytes.size());
    ++writes;
    if (hold_writes) {
      held_.push_back(std::move(done));
      return;
    }
    asio::post(io_, [done = std::move(done)] { done({}); });
  }
  void close() override {
    closed = true;
    if (pending_read_.second) {
      auto done = std::move(pending_read_.second);
      pending_read_ = {};
      asio::post(io_, [done = std::move(done)] { done(std::unexpected("closed")); });
    }
    for (auto& done : held_) asio::post(io_, [done = std::move(done)] { done(std::unexpected("closed")); });
    held_.clear();
  }

  // Bytes for the next reads; `endless` answers every read in full.
  void send(std::string bytes) {
    incoming += bytes;
    feed();
  }
  void end(std::string why) {
    ended_with = std::move(why);
    feed();
  }
  void release_writes() {
    hold_writes = false;
    for (auto& done : held_) asio::post(io_, [done = std::move(done)] { done({}); });
    held_.clear();
  }

  std::string incoming;
  bool endless = false;
  std::uint64_t read_total = 0;
  std::string written;
  int writes = 0;
  bool hold_writes = false;
  bool closed = false;
  std::string ended_with;

 private:
  void feed() {
    if (!pending_read_.second) return;
    auto [into, done] = std::move(pending_read_);
    pending_read_ = {};
    if (endless) {
      std::fill(into.begin(), into.end(), 'x');
      read_total += into.size();
      return asio::post(io_, [done = std::move(done), n = into.size()] { done(n); });
    }
    if (!incoming.empty()) {
      const std::size_t n = std::min(into.size(), incoming.size());
      std::copy_n(incoming.begin(), n, into.begin());
      incoming.erase(0, n);
      read_total += n;
      return asio::post(io_, [done = std::move(done), n] { done(n); });
    }
    if (!ended_with.empty()) {
      return asio::post(io_, [done = std::move(done), why = ended_with] { done(std::unexpected(why)); });
    }
    pending_read_ = {into, std::move(done)};
  }

  asio::io_context& io_;
  std::pair<std::span<char>, ReadDone> pending_read_;
  std::deque<WriteDone> held_;
};

TEST(Splice, ReadsNoMoreThanTheBoundAheadOfASlowWriterAndCatchesUpAfter) {
  asio::io_context io;
  auto fast = std::make_shared<FakeLeg>(io);
  auto slow = std::make_shared<FakeLeg>(io);
  fast->endless = true;
  slow->hold_writes = true;
  constexpr std::size_t kBound = 1024 * 1024;
  auto splice = platform::Splice::join(fast, slow, kBound, [](const std::string&) {});
  pump(io, 200);
  // The first write is under way and the rest queued: nothing more is read.
  EXPECT_EQ(fast->read_total, kBound);
  EXPECT_EQ(splice->a_to_b(), 0u);
  slow->release_writes();
  pump(io, 50);
  EXPECT_GT(splice->a_to_b(), kBound) << "reading goes on once the writes are taken";
  splice->close("done");
  io.run();
}

TEST(Splice, APieceLargerThanTheBoundPassesInPartsBothWaysAndInOrder) {
  asio::io_context io;
  auto a = std::make_shared<FakeLeg>(io);
  auto b = std::make_shared<FakeLeg>(io);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::string why;
  int told = 0;
  auto splice = platform::Splice::join(a, b, 64 * 1024, [&](const std::string& w) {
    why = w;
    ++told;
  });
  a->send(big);
  b->send("the answer");
  pump(io, 500);
  EXPECT_EQ(b->written, big);
  EXPECT_EQ(a->written, "the answer");
  EXPECT_EQ(splice->a_to_b(), big.size());
  EXPECT_EQ(splice->b_to_a(), 10u);
  // One leg ends: both are closed and the end is told once.
  b->end("the other end closed it");
  pump(io, 50);
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_EQ(why, "the other end closed it");
  splice->close("again");
  io.run();
  EXPECT_EQ(told, 1);
}

class Relays : public testing::Test {
 protected:
  Relays()
      : desk_(io_, state_, [this](const std::string& host, Json item) { handed_.emplace_back(host, std::move(item)); }) {}

  std::string open(const std::string& device = "laptop:2e8a:0003", const std::string& target = "this-container") {
    auto id = desk_.open(device, "laptop", target, "2-4");
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  asio::io_context io_;
  MeshState state_{0};
  std::vector<std::pair<std::string, Json>> handed_;
  RelayDesk desk_;
};

TEST_F(Relays, TheTargetsLegCallsTheSourceAndBothLegsCarryTheDevice) {
  const std::string id = open();
  EXPECT_EQ(id.size(), 22u) << "128 bits, base64url without padding";
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(desk_.listing()["relays"][0]["state"], "opening");
  auto target = std::make_shared<FakeLeg>(io_);
  auto source = std::make_shared<FakeLeg>(io_);
  ASSERT_EQ(desk_.free_end(id, "this-container"), RelayEnd::target);
  desk_.take_leg(id, RelayEnd::target, target);
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].first, "laptop");
  EXPECT_EQ(handed_[0].second["op"], "relay");
  EXPECT_EQ(handed_[0].second["relay_id"], id);
  ASSERT_EQ(desk_.free_end(id, "laptop"), RelayEnd::source);
  desk_.take_leg(id, RelayEnd::source, source);
  target->send("OP_REQ_IMPORT");
  source->send("OP_REP_IMPORT and more");
  pump(io_, 50);
  EXPECT_EQ(source->written, "OP_REQ_IMPORT");
  EXPECT_EQ(target->written, "OP_REP_IMPORT and more");
  const Json listed = desk_.listing()["relays"][0];
  EXPECT_EQ(listed["state"], "open");
  EXPECT_EQ(listed["bytes_up"], 13);
  EXPECT_EQ(listed["bytes_down"], 22);
  EXPECT_EQ(listed["source_host"], "laptop");
  EXPECT_EQ(listed["target_host"], "this-container");
  EXPECT_EQ(state_.relayed.get().at("laptop:2e8a:0003"), "this-container");
  // The source's leg dies: the relay closes everywhere and goes.
  source->end("no frame for 15 s");
  pump(io_, 50);
  EXPECT_TRUE(target->closed);
  EXPECT_TRUE(desk_.listing()["relays"].empty());
  EXPECT_TRUE(state_.relayed.get().empty());
  EXPECT_FALSE(desk_.of_device("laptop:2e8a:0003"));
}

TEST_F(Relays, AWrongLegIsRefusedAndTheRelayInPlaceStays) {
  const std::string id = open();
  auto target = std::make_shared<FakeLeg>(io_);
  // The source is not asked before the target's leg is in.
  EXPECT_EQ(desk_.free_end(id, "laptop").error().first, 409u);
  desk_.take_leg(id, RelayEnd::target, target);
  const std::pair<std::string, std::string> cases[] = {
      {"no-such-relay", "this-container"},  // unknown relay
      {id, "azure-wsl2"},                   // a host that is neither end
      {id, "this-container"},               // the target's end, asked again
  };
  for (const auto& [relay, host] : cases) {
    SCOPED_TRACE(relay + " " + host);
    const auto end = desk_.free_end(relay, host);
    ASSERT_FALSE(end.has_value());
    EXPECT_GE(end.error().first, 400u);
    EXPECT_LT(end.error().first, 500u);
  }
  // A second target leg that got in anyway is closed; the first stays.
  auto intruder = std::make_shared<FakeLeg>(io_);
  desk_.take_leg(id, RelayEnd::target, intruder);
  EXPECT_TRUE(intruder->closed);
  EXPECT_FALSE(target->closed);
  EXPECT_EQ(desk_.free_end(id, "laptop"), RelayEnd::source);
}

TEST_F(Relays, AHostHoldsAtMost32Relays) {
  for (int i = 0; i < 32; ++i) open("laptop:2e8a:" + std::to_string(1000 + i));
  const auto refused = desk_.open("laptop:2e8a:9999", "laptop", "azure-wsl2", "2-9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "relay limit of 32 reached on laptop");
  const auto other = desk_.open("workcell-rpi-001:1a86:7523", "workcell-rpi-001", "this-container", "1-1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "relay limit of 32 reached on this-container");
  // One closed makes room for one more.
  desk_.close(desk_.of_device("laptop:2e8a:1000")->id, "unmounted");
  pump(io_, 10);
  EXPECT_TRUE(desk_.open("laptop:2e8a:9999", "laptop", "azure-wsl2", "2-9").has_value());
}

}  // namespace
}  // namespace tavrix::app
