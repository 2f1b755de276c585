#include "platform/splice.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace tavrix::platform {

namespace {

// One read takes at most this much: a large URB comes in a few pieces, and
// a small one never waits for a large buffer to fill.
constexpr std::size_t kPiece = 256 * 1024;

class Joined final : public Splice, public std::enable_shared_from_this<Joined> {
 public:
  Joined(std::shared_ptr<ByteLeg> a, std::shared_ptr<ByteLeg> b, std::size_t in_flight, Ended ended)
      : limit_(std::max<std::size_t>(in_flight, 1)), ended_(std::move(ended)) {
    ways_[0].from = a;
    ways_[0].to = b;
    ways_[1].from = std::move(b);
    ways_[1].to = std::move(a);
  }

  void start() {
    read(0);
    read(1);
  }

  std::uint64_t a_to_b() const override { return ways_[0].moved; }
  std::uint64_t b_to_a() const override { return ways_[1].moved; }

  void close(const std::string& why) override {
    if (over_) return;
    over_ = true;
    for (Way& way : ways_) {
      way.from->close();
      way.queue.clear();
    }
    if (ended_) {
      Ended ended = std::move(ended_);
      ended(why);
    }
  }

 private:
  struct Way {
    std::shared_ptr<ByteLeg> from;
    std::shared_ptr<ByteLeg> to;
    std::deque<std::vector<char>> queue;  // read, not yet written; the front one is being written
    std::size_t queued = 0;
    bool reading = false;
    bool writing = false;
    std::vector<char> piece;  // what the read under way fills
    std::uint64_t moved = 0;
  };

  void read(int w) {
    Way& way = ways_[w];
    if (over_ || way.reading) return;
    const std::size_t room = limit_ > way.queued ? limit_ - way.queued : 0;
    if (room == 0) return;  // the other leg takes its time: wait for it
    way.reading = true;
    way.piece.resize(std::min(kPiece, room));
    way.from->read_some(way.piece, [self = shared_from_this(), w](std::expected<std::size_t, std::string> n) {
      Way& way = self->ways_[w];
      way.reading = false;
      if (self->over_) return;
      if (!n) return self->close(n.error());
      if (*n > 0) {
        way.queue.emplace_back(way.piece.begin(), way.piece.begin() + static_cast<std::ptrdiff_t>(*n));
        way.queued += *n;
        self->write(w);
      }
      self->read(w);
    });
  }

  void write(int w) {
    Way& way = ways_[w];
    if (over_ || way.writing || way.queue.empty()) return;
    way.writing = true;
    way.to->write(way.queue.front(), [self = shared_from_this(), w](std::expected<void, std::string> written) {
      Way& way = self->ways_[w];
      way.writing = false;
      if (self->over_) return;
      if (!written) return self->close(written.error());
      way.queued -= way.queue.front().size();
      way.moved += way.queue.front().size();
      way.queue.pop_front();
      self->write(w);
      self->read(w);
    });
  }

  const std::size_t limit_;
  Ended ended_;
  Way ways_[2];
  bool over_ = false;
};

}  // namespace

std::shared_ptr<Splice> Splice::join(std::shared_ptr<ByteLeg> a, std::shared_ptr<ByteLeg> b, std::size_t in_flight,
                                     Ended ended) {
  auto joined = std::make_shared<Joined>(std::move(a), std::move(b), in_flight, std::move(ended));
  joined->start();
  return joined;
}

}  // namespace tavrix::platform
