/*
 * Relays a NATS client connection and cuts out the whole messages that a rule picks. The delay
 * line gets a Stream for a direction: Take collects bytes in held_, Next finds a line and Carrying
 * measures the message behind it, so a message is judged once it is complete. The verdict comes
 * from EngineTap::Drop, which counts the message and asks the current rule. Input that does not
 * fit the protocol sets opaque_, and that Stream then copies bytes without reading them.
 */
#include "support/engine_tap.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <vector>

namespace testsupport {
namespace {

// Longer than any line the engine or a client writes (INFO with its URLs
// included): beyond it, what comes is not the protocol.
constexpr std::size_t kLongestLine = std::size_t{64} << 10;
// The engine's own ceiling for a payload.
constexpr std::size_t kLargestMessage = std::size_t{64} << 20;

int IndexOf(EngineTap::Direction direction) { return direction == EngineTap::Direction::kToNode ? 0 : 1; }

// The views point into the caller's buffer, here Stream's held_, so they hold until that string
// changes.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

std::string Upper(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// A size field: digits only, no larger than a message can be.
bool SizeOf(std::string_view word, std::size_t& size) {
  // Nine digits cannot overflow stoul, and the 64 MiB ceiling, 67108864, has eight.
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string_view::npos) return false;
  size = std::stoul(std::string(word));
  return size <= kLargestMessage;
}

// Where a message's fields sit in its control line: PUB subject [reply]
// size, HPUB subject [reply] header-size total, MSG subject sid [reply] size,
// HMSG subject sid [reply] header-size total.
struct Shape {
  bool message = false;
  bool has_sid = false;
  bool has_headers = false;
};

Shape ShapeOf(std::string_view op) {
  const std::string upper = Upper(op);
  if (upper == "PUB") return {true, false, false};
  if (upper == "HPUB") return {true, false, true};
  if (upper == "MSG") return {true, true, false};
  if (upper == "HMSG") return {true, true, true};
  return {};
}

// The fields of a message's control line, sizes checked.
struct Header {
  std::string_view subject, reply;
  std::size_t header_size = 0, total = 0;
};

bool Parse(const std::vector<std::string_view>& words, Shape shape, Header& header) {
  // PUB needs 3 words and HMSG 5; one word more is the reply. "MSG a 1 r 5" has 5 words where 4
  // are fixed, so words[3] is the reply and the last word the size.
  const std::size_t fixed = 3 + (shape.has_sid ? 1 : 0) + (shape.has_headers ? 1 : 0);  // op, subject, total, ...
  if (words.size() != fixed && words.size() != fixed + 1) return false;
  header.subject = words[1];
  if (words.size() == fixed + 1) header.reply = words[shape.has_sid ? 3 : 2];
  if (!SizeOf(words.back(), header.total)) return false;
  if (shape.has_headers && !SizeOf(words[words.size() - 2], header.header_size)) return false;
  // Carrying cuts the body at header_size, and substr throws for a position beyond the end.
  return header.header_size <= header.total;
}

}  // namespace

EngineTap::Stream::Stream(Direction direction, std::function<bool(const Message&)> drop)
    : direction_(direction), drop_(std::move(drop)) {}

void EngineTap::Stream::Take(std::string_view in, std::string& out) {
  if (opaque_) {
    out.append(in);
    return;
  }
  held_.append(in);
  Step step;
  while ((step = Next(out)) == Step::kPassed) {
  }
  if (step == Step::kNotProtocol) {
    opaque_ = true;
    out.append(held_, at_);
    at_ = held_.size();
  }
  // One erase after the loop, so that several messages in one chunk shift the buffer once; an
  // incomplete tail moves to the front and waits for the next Take.
  held_.erase(0, at_);
  at_ = 0;
}

// An unfinished tail goes out unjudged, so the receiver gets the same cut-off bytes it would have
// got without the tap.
void EngineTap::Stream::End(std::string& out) {
  out.append(held_, at_);
  held_.clear();
  at_ = 0;
}

// Passes on (or drops) the line or message at at_, if it is all there.
EngineTap::Stream::Step EngineTap::Stream::Next(std::string& out) {
  const std::size_t end = held_.find('\n', at_);
  if (end == std::string::npos) return held_.size() - at_ > kLongestLine ? Step::kNotProtocol : Step::kIncomplete;
  std::string_view line(held_.data() + at_, end - at_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Carrying(line, end + 1 - at_, out);
}

EngineTap::Stream::Step EngineTap::Stream::Carrying(std::string_view line, std::size_t line_size, std::string& out) {
  const std::vector<std::string_view> words = Words(line);
  const Shape shape = words.empty() ? Shape{} : ShapeOf(words[0]);
  Header header;
  if (shape.message && !Parse(words, shape, header)) return Step::kNotProtocol;
  // Line, body and closing CRLF: "PUB a 5" with the payload "hello" is 9 + 5 + 2 = 16 bytes.
  const std::size_t size = line_size + (shape.message ? header.total + 2 : 0);
  // The control line stays held until its body is in; passed on early, it could not be taken back
  // if the rule drops the message.
  if (held_.size() - at_ < size) return Step::kIncomplete;
  const std::string_view body(held_.data() + at_ + line_size, shape.message ? header.total : 0);
  if (shape.message && held_.compare(at_ + size - 2, 2, "\r\n") != 0) return Step::kNotProtocol;
  const Message message{direction_, header.subject, header.reply, body.substr(0, header.header_size),
                        body.substr(header.header_size)};
  if (!shape.message || !drop_(message)) out.append(held_, at_, size);
  at_ += size;
  return Step::kPassed;
}

EngineTap::EngineTap(std::uint16_t node_port)
    : line_(node_port, std::chrono::milliseconds(0), DelayLine::kDefaultBound, [this](DelayLine::Way way) {
        const Direction direction = way == DelayLine::Way::kToTarget ? Direction::kToNode : Direction::kToClient;
        return std::make_unique<Stream>(direction, [this](const Message& message) { return Drop(message); });
      }) {}

std::string EngineTap::url() const { return "nats://127.0.0.1:" + std::to_string(port()); }

void EngineTap::SetRule(Rule rule) {
  auto shared = rule ? std::make_shared<const Rule>(std::move(rule)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = std::move(shared);
}

// The rule runs outside the lock through a shared_ptr of this call's own, so it may call SetRule
// itself, and a rule replaced meanwhile lives until this call ends.
bool EngineTap::Drop(const Message& message) {
  const int at = IndexOf(message.direction);
  ++seen_[at];
  std::shared_ptr<const Rule> rule;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rule = rule_;
  }
  const bool drop = rule && (*rule)(message);
  if (drop) ++dropped_[at];
  return drop;
}

EngineTap::Counts EngineTap::counts(Direction direction) const {
  const int at = IndexOf(direction);
  return {seen_[at].load(), dropped_[at].load()};
}

EngineTap::Rule EngineTap::DropOneIn(int n, Direction direction, std::string prefix, std::uint64_t seed) {
  struct Draw {
    std::mutex mutex;
    std::mt19937_64 random;
  };
  // std::function copies its target, so the generator is shared: copies of the rule continue one
  // sequence instead of repeating it.
  auto draw = std::make_shared<Draw>();
  draw->random.seed(seed);
  // An n of 1 or less drops every matching message, as x % 1 is 0.
  const auto one_in = static_cast<std::uint64_t>(std::max(n, 1));
  return [=](const Message& message) {
    // Messages that do not match return before the draw, so other traffic does not shift which
    // ones are lost.
    if (message.direction != direction || message.subject.substr(0, prefix.size()) != prefix) return false;
    std::lock_guard<std::mutex> lock(draw->mutex);
    return draw->random() % one_in == 0;
  };
}

}  // namespace testsupport
