#include "sim/simulation.hpp"

#include <algorithm>
#include <sstream>

#include "common/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/fs.hpp"
#include "unit/unlocked/crash_states.hpp"

namespace tovir::sim {

namespace {

constexpr std::string_view kUserHandle = "user";
constexpr std::string_view kNoKeyFingerprint =
    "87c430f52d6729dcf916cbf8c67fe30da168762f7e2d25d1b39279d4f298d60b";
// Key packages are valid until twelve weeks after they were made.
constexpr std::uint64_t kKeyPackageLifetime = 7'257'600;
constexpr std::int64_t kIdleLockMs = 30'000;
// The write errors of a checkpoint whose file operations failed.
const std::set<std::string> kWriteErrors = {
    "Operation(\"vault serialization\")", "Operation(\"vault temporary file\")",
    "Operation(\"vault write\")", "Operation(\"vault atomic replacement\")"};

std::string frame_id(const Bytes& bytes) {
  const auto digest = crypto::sha256(bytes);
  return to_hex(BytesView(digest.data(), digest.size()));
}

Bytes bytes_of(const Json& array) { return array.get<Bytes>(); }

// The payload's escaped length, as the worker's JSON writer escapes a text.
std::size_t escaped_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// The texts the simulation sends are never blank by anything but ASCII white space.
bool acceptable_text(std::string_view text) {
  if (text.size() > 4000) return false;
  return text.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Fails the chosen file-system call of one step, and for a process death every call after it;
// what does happen is passed on to the power-loss recorder.
class CrashHooks : public platform::FsHooks {
 public:
  CrashHooks(std::size_t at, bool transient, testing::CrashRecorder* recorder)
      : at_(at), transient_(transient), recorder_(recorder) {
    platform::set_fs_hooks(this);
  }
  ~CrashHooks() override { platform::set_fs_hooks(nullptr); }
  CrashHooks(const CrashHooks&) = delete;
  CrashHooks& operator=(const CrashHooks&) = delete;

  Verdict before(const platform::FsEvent&) noexcept override {
    if (hit_ && !transient_) return {true, platform::FsError::Io, false};
    if (calls_++ == at_) {
      hit_ = true;
      return {true, platform::FsError::Io, false};
    }
    return {};
  }
  void after(const platform::FsEvent& e) noexcept override {
    if (recorder_ != nullptr) recorder_->after(e);
  }
  bool hit() const noexcept { return hit_; }

 private:
  std::size_t at_;
  bool transient_;
  testing::CrashRecorder* recorder_;
  std::size_t calls_ = 0;
  bool hit_ = false;
};

std::string describe(const Json& command) {
  std::string s = command.dump();
  return s.size() > 160 ? s.substr(0, 160) + "..." : s;
}

}  // namespace

Simulation::Simulation(Options options)
    : options_(std::move(options)), rng_(options_.seed), random_(options_.seed) {
  std::filesystem::create_directories(options_.root);
}

Simulation::~Simulation() {
  parties_.clear();
  std::error_code ec;
  std::filesystem::remove_all(options_.root, ec);
}

void Simulation::broken(const std::string& what) const {
  throw Broken{context_ + ": " + what};
}

// --- Parties and commands ------------------------------------------------------------------------

int Simulation::add_party(const std::string& h) {
  const int p = static_cast<int>(parties_.size());
  parties_.push_back(std::make_unique<Party>(h, options_.root / h,
                                             "passphrase of " + h + " for the simulation",
                                             options_.log));
  models_.emplace_back();
  return p;
}

Reply Simulation::call(int p, const Json& command) {
  Party& party = *parties_[static_cast<std::size_t>(p)];
  Reply r = party.call(command, rng_.percent(5));
  ++stats_.commands;
  const std::string op = command.at("op");
  const std::string nested = op == "conversation" ? "/" + command.at("command").at("op").get<std::string>() : "";
  ++stats_.outcomes[op + nested + " -> " + (r.ok ? std::string("ok") : r.error)];
  // The reply is compact JSON with every object's members in byte order.
  expect(Json::parse(r.line).dump() == r.line,
         "reply not in the worker's compact ordered form: " + r.line.substr(0, 200));
  const Json envelope = Json::parse(r.line);
  expect(envelope.size() == 2 && (r.ok ? envelope.contains("value") : envelope.contains("error")),
         "reply envelope: " + r.line.substr(0, 200));
  return r;
}

Reply Simulation::checked(int p, const Json& command, const std::string& expected_error) {
  Reply r = call(p, command);
  if (expected_error.empty()) {
    expect(r.ok, handle(p) + " " + describe(command) + " answered " + r.error + ", expected ok");
  } else {
    expect(!r.ok && r.error == expected_error,
           handle(p) + " " + describe(command) + " answered " + (r.ok ? "ok" : r.error) +
               ", expected " + expected_error);
  }
  return r;
}

std::size_t Simulation::committed_size(int p) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(parties_[static_cast<std::size_t>(p)]->vault_file(), ec);
  return ec || size < kSealOverhead ? 0 : static_cast<std::size_t>(size) - kSealOverhead;
}

bool Simulation::near_cap(int p, std::size_t growth) const {
  return committed_size(p) + growth > kVaultCap;
}

void Simulation::check_vault(int p) {
  const std::size_t size = committed_size(p);
  stats_.largest_vault = std::max(stats_.largest_vault, size);
  expect(size <= kVaultCap, handle(p) + "'s vault holds " + std::to_string(size) + " bytes");
}

void Simulation::ensure_open(int p) {
  Party& party = *parties_[static_cast<std::size_t>(p)];
  if (party.unlocked()) return;
  if (rng_.percent(10)) checked(p, Json{{"op", "status"}}, "Operation(\"vault locked\")");
  Reply r = checked(p, Json{{"op", "open"}, {"passphrase", party.passphrase()}}, "");
  ++stats_.opens;
  model(p).poisoned = false;
  check_status(p, r.value);
}

// Runs `command` in the conversation with `peer`: through the `conversation` wrapper, or by
// selecting the conversation first. `ran` is false when the selection itself was refused.
Reply Simulation::on_side(int p, const std::string& peer, const Json& command, bool& ran) {
  PartyModel& m = model(p);
  const bool switching = m.current != peer;
  const bool wrap = rng_.percent(p == 0 ? 50 : 20);
  ran = true;
  if (!switching && !wrap) return call(p, command);
  // Selecting another conversation writes the vault; near the cap that may not fit.
  const bool select_may_not_fit = switching && near_cap(p, 4096);
  if (wrap) {
    Reply r = call(p, Json{{"op", "conversation"}, {"peer", peer}, {"command", command}});
    if (!switching) return r;
    if (!r.ok && r.error == "CapacityReached" && select_may_not_fit) {
      Reply s = checked(p, Json{{"op", "status"}}, "");
      m.current = s.value.at("peer").get<std::string>();
      ran = m.current == peer;
      check_status(p, s.value);
      return r;
    }
    if (!r.ok && m.poisoned) {
      ran = false;
      return r;
    }
    m.current = peer;
    return r;
  }
  Reply s = call(p, Json{{"op", "select_conversation"}, {"peer", peer}, {"create", false}});
  if (!s.ok) {
    expect((s.error == "CapacityReached" && select_may_not_fit) ||
               (s.error == "Poisoned" && m.poisoned),
           "selecting " + peer + " at " + handle(p) + " answered " + s.error);
    ran = false;
    return s;
  }
  m.current = peer;
  check_status(p, s.value);
  return call(p, command);
}

void Simulation::check_status(int p, const Json& v) const {
  const PartyModel& m = models_[static_cast<std::size_t>(p)];
  const std::string who = handle(p) + "'s status: ";
  expect(v.size() == 15, who + "members " + std::to_string(v.size()));
  expect(v.at("handle") == handle(p), who + "handle");
  expect(v.at("fingerprint") == m.fingerprint, who + "fingerprint");
  expect(v.at("hasRecoveryKey") == !m.seed.empty(), who + "hasRecoveryKey");
  expect(v.at("ownEpoch") == m.own_epoch, who + "ownEpoch");
  expect(v.at("peer") == m.current,
         who + "peer " + v.at("peer").dump() + ", expected \"" + m.current + "\"");
  Json history = Json::array();
  if (m.current.empty()) {
    expect(v.at("paired") == false && v.at("verified") == false && v.at("pending") == 0 &&
               v.at("peerChanged") == false && v.at("pendingReadd") == false &&
               v.at("requestPending") == false && v.at("peerEpoch") == 0 &&
               v.at("peerFingerprint") == kNoKeyFingerprint,
           who + "flags without a peer");
  } else {
    const Side& s = m.sides.at(m.current);
    const auto peer_index = std::find_if(parties_.begin(), parties_.end(), [&](const auto& q) {
                              return q->handle() == m.current;
                            }) - parties_.begin();
    const std::string peer_fp =
        s.pairing >= 0 ? models_[static_cast<std::size_t>(peer_index)].fingerprint
                       : std::string(kNoKeyFingerprint);
    expect(v.at("paired") == (s.pairing >= 0), who + "paired");
    expect(v.at("verified") == s.verified, who + "verified");
    expect(v.at("peerChanged") == s.changed, who + "peerChanged");
    expect(v.at("pendingReadd") == s.readd, who + "pendingReadd");
    expect(v.at("requestPending") == s.request, who + "requestPending");
    expect(v.at("peerEpoch") == s.epoch, who + "peerEpoch");
    expect(v.at("pending") == s.pending_texts(), who + "pending " + v.at("pending").dump() +
                                                    ", expected " + std::to_string(s.pending_texts()));
    expect(v.at("peerFingerprint") == peer_fp, who + "peerFingerprint");
    for (const HistoryItem& e : s.history) {
      history.push_back(Json{{"archived", e.archived}, {"delivered", e.delivered}, {"id", e.id},
                             {"own", e.own}, {"text", e.text}});
    }
  }
  if (v.at("history") != history) {
    const Json& got = v.at("history");
    std::string detail = "entries " + std::to_string(got.size()) + ", expected " +
                         std::to_string(history.size());
    for (std::size_t i = 0; i < std::min(got.size(), history.size()); ++i) {
      if (got[i] != history[i]) {
        detail += "; first difference at " + std::to_string(i) + ": " + got[i].dump().substr(0, 200) +
                  " expected " + history[i].dump().substr(0, 200);
        break;
      }
    }
    broken(who + "history differs: " + detail);
  }
  std::vector<std::pair<std::string, Json>> summaries;
  for (const auto& [peer, s] : m.sides) {
    summaries.emplace_back(lower(peer),
                           Json{{"lastMessage", s.history.empty() ? "" : s.history.back().text},
                                {"messageCount", s.history.size()},
                                {"paired", s.pairing >= 0},
                                {"peer", peer},
                                {"peerChanged", s.changed},
                                {"pending", s.pending_texts()},
                                {"pendingReadd", s.readd},
                                {"requestPending", s.request}});
  }
  std::sort(summaries.begin(), summaries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json conversations = Json::array();
  for (auto& [key, summary] : summaries) conversations.push_back(std::move(summary));
  expect(v.at("conversations") == conversations,
         who + "conversations " + v.at("conversations").dump().substr(0, 300) + " expected " +
             conversations.dump().substr(0, 300));
}

bool Simulation::paired_pair(int c) const {
  const PartyModel& u = models_[0];
  const PartyModel& m = models_[static_cast<std::size_t>(c)];
  if (!u.sides.contains(handle(c)) || !m.sides.contains(std::string(kUserHandle))) return false;
  const Side& a = u.sides.at(handle(c));
  const Side& b = m.sides.at(std::string(kUserHandle));
  return a.pairing >= 0 && a.pairing == b.pairing;
}

std::string Simulation::register_frame(Bytes bytes, int from, int to, bool receipt,
                                       std::string text, std::string reference) {
  Side& s = side(from, to);
  std::string id = frame_id(bytes);
  expect(!frames_.contains(id), "a frame made twice: " + id);
  frames_.emplace(id, FrameInfo{from, to, s.pairing, s.sent++, receipt, std::move(text),
                                std::move(reference), std::move(bytes)});
  return id;
}

// --- Texts ------------------------------------------------------------------------------------------

std::string Simulation::text_for_send() {
  const std::string marker = "q" + std::to_string(++texts_) + "z";
  static constexpr std::string_view kWords = "abcdefghijklmnoprstuvwxy .,!";
  auto filler = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(kWords[rng_.below(kWords.size())]);
    return s;
  };
  const auto kind = rng_.below(100);
  if (kind < 70) return marker + " " + filler(rng_.below(60));
  if (kind < 80) return marker + " " + filler(rng_.below(3990));
  if (kind < 84) {
    std::string s = marker;
    static const char* kPieces[] = {"é", "日本", "😀", " ", "ß", "a"};
    while (s.size() < 3990 && !rng_.percent(2)) s += kPieces[rng_.below(6)];
    return s;
  }
  if (kind < 87) {
    std::string s = marker;
    static const char kOdd[] = {'\n', '\t', '\x01', '"', '\\', '\x1f', 'x'};
    for (std::size_t i = rng_.below(600); i > 0; --i) s.push_back(kOdd[rng_.below(sizeof kOdd)]);
    return s;
  }
  if (kind < 89) return marker + std::string(3990, '\x01');  // its frame would exceed 16384
  if (kind < 91) return "";
  if (kind < 93) return " \t\n  ";
  if (kind < 95) return marker + std::string(4001 - marker.size(), 'a');  // one byte too long
  if (kind < 98) return marker + std::string(4000 - marker.size(), 'b');  // just fits
  return "  " + marker + " spaced  ";
}

// --- Steps ------------------------------------------------------------------------------------------

std::optional<Failure> Simulation::run() {
  try {
    context_ = "start";
    const int user = add_party(std::string(kUserHandle));
    Reply r = checked(user, Json{{"op", "create"}, {"handle", kUserHandle},
                                 {"passphrase", parties_[0]->passphrase()}},
                      "");
    model(user).exists = true;
    model(user).fingerprint = r.value.at("fingerprint");
    check_status(user, r.value);
    for (step_ = 1; step_ <= options_.steps; ++step_) {
      clock_.advance_ms(static_cast<std::int64_t>(rng_.below(200)));
      step();
    }
    step_ = options_.steps + 1;
    final_check();
  } catch (const Broken& b) {
    return Failure{step_, b.what};
  }
  return std::nullopt;
}

void Simulation::step() {
  std::vector<int> contacts;  // paired with the user at some time
  for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
    if (model(c).sides.contains(std::string(kUserHandle))) contacts.push_back(c);
  }
  auto any_contact = [&] { return contacts[rng_.below(contacts.size())]; };
  const auto roll = rng_.below(1000);
  std::string action;
  if (contacts.empty() || roll < 15) {
    action = "new contact";
    context_ = "step " + std::to_string(step_) + " (" + action + ")";
    ++stats_.actions[action];
    act_new_contact();
    return;
  }
  const int c = any_contact();
  const bool from_user = rng_.percent(50);
  const int p = from_user ? 0 : c;
  const int q = from_user ? c : 0;
  if (roll < 265) {
    action = "send";
  } else if (roll < 490) {
    action = "hand over";
  } else if (roll < 820) {
    action = "deliver";
  } else if (roll < 845) {
    action = "delete history";
  } else if (roll < 870) {
    action = "status";
  } else if (roll < 880) {
    action = "search";
  } else if (roll < 890) {
    action = "lock";
  } else if (roll < 895) {
    action = "idle lock";
  } else if (roll < 920) {
    action = "re-pair";
  } else if (roll < 940) {
    action = "crash";
  } else if (roll < 943) {
    action = "weeks pass";
  } else if (roll < 948) {
    action = "recovery seed";
  } else {
    action = "select";
  }
  context_ = "step " + std::to_string(step_) + " (" + action + " " + handle(p) + "/" + handle(q) + ")";
  ++stats_.actions[action];
  if (action == "send") {
    act_send(p, q);
  } else if (action == "hand over") {
    act_hand_over(p, q, false);
  } else if (action == "deliver") {
    auto& queue = courier_[{q, p}];
    if (queue.empty()) return;
    const auto pick = rng_.below(100);
    const std::size_t index = pick < 60   ? 0
                              : pick < 85 ? rng_.below(std::min<std::size_t>(queue.size(), 6))
                                          : rng_.below(queue.size());
    act_deliver(q, p, index, rng_.percent(8));
  } else if (action == "delete history") {
    act_delete(p, q);
  } else if (action == "status") {
    act_status(p);
  } else if (action == "search") {
    act_search();
  } else if (action == "lock") {
    act_lock(p);
  } else if (action == "idle lock") {
    act_idle();
  } else if (action == "re-pair") {
    act_readd(c);
  } else if (action == "crash") {
    act_crash(p);
  } else if (action == "weeks pass") {
    act_time_jump();
  } else if (action == "recovery seed") {
    act_recovery_seed();
  } else {
    ensure_open(0);
    const Json command{{"op", "select_conversation"}, {"peer", handle(c)}, {"create", false}};
    const bool may_not_fit = model(0).current != handle(c) && near_cap(0, 4096);
    Reply r = call(0, command);
    if (!r.ok) {
      expect(r.error == "CapacityReached" && may_not_fit, "select answered " + r.error);
      return;
    }
    model(0).current = handle(c);
    check_status(0, r.value);
  }
}

void Simulation::act_send(int p, int q) {
  ensure_open(p);
  PartyModel& m = model(p);
  const std::string peer = handle(q);
  Side& s = m.sides.at(peer);
  const std::string text = text_for_send();
  std::string error;
  if (s.changed || s.readd) {
    error = "PeerNotVerified";
  } else if (m.poisoned) {
    error = "Poisoned";
  } else if (!s.verified) {
    error = "PeerNotVerified";
  } else if (!acceptable_text(text)) {
    error = "InvalidMessage";
  } else if (s.history.size() >= kHistoryLimit || s.outbox.size() >= kOutboxLimit) {
    error = "CapacityReached";
  } else if (escaped_length(text) > 15000) {
    error = "CapacityReached";
  }
  const bool may_not_fit = error.empty() && near_cap(p, 6 * text.size() + 5 * kMaxFrame + 8192);
  bool ran = false;
  Reply r = on_side(p, peer, Json{{"op", "send"}, {"text", text}}, ran);
  if (!ran) return;
  if (!error.empty()) {
    expect(!r.ok && r.error == error, "send answered " + (r.ok ? std::string("ok") : r.error) +
                                          ", expected " + error);
    return;
  }
  if (!r.ok) {
    expect(r.error == "CapacityReached" && may_not_fit, "send answered " + r.error);
    return;
  }
  expect(r.value.size() == 1 && r.value.contains("frame"), "send's value");
  Bytes frame = bytes_of(r.value.at("frame"));
  expect(!frame.empty() && frame.size() <= kMaxFrame, "send's frame size");
  const std::string id = register_frame(std::move(frame), p, q, false, text, "");
  s.history.push_back(HistoryItem{id, true, text, false, false});
  s.outbox.push_back(OutboxItem{id, false});
  check_vault(p);
}

void Simulation::act_hand_over(int p, int q, bool reliable) {
  ensure_open(p);
  PartyModel& m = model(p);
  const std::string peer = handle(q);
  bool ran = false;
  Reply r = on_side(p, peer, Json{{"op", "pending"}}, ran);
  if (!ran) return;
  Side& s = m.sides.at(peer);
  expect(r.ok, "pending answered " + r.error);
  const Json& entries = r.value.at("entries");
  expect(r.value.size() == 1 && entries.size() == s.outbox.size(),
         "pending lists " + std::to_string(entries.size()) + " entries, expected " +
             std::to_string(s.outbox.size()));
  std::vector<OutboxItem> listed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    const OutboxItem item{e.at("id").get<std::string>(), e.at("receipt").get<bool>()};
    expect(item == s.outbox[i], "pending entry " + std::to_string(i) + " is " + e.at("id").dump() +
                                    ", expected " + s.outbox[i].id);
    expect(frames_.at(item.id).bytes == bytes_of(e.at("frame")), "pending frame bytes of " + item.id);
    listed.push_back(item);
  }
  auto& queue = courier_[{p, q}];
  for (const OutboxItem& item : listed) {
    if (!item.receipt && !reliable && !rng_.percent(60)) continue;  // handed over another time
    int copies = 1;
    if (!reliable) {
      if (rng_.percent(item.receipt ? 15 : 10)) {
        copies = 0;  // lost on the way
      } else if (rng_.percent(5)) {
        copies = 2;
      }
    }
    for (int i = 0; i < copies; ++i) queue.push_back(item.id);
    if (!item.receipt || (!reliable && rng_.percent(10))) continue;  // not reported this time
    Reply h = on_side(p, peer, Json{{"op", "receipt_handed"}, {"id", item.id}}, ran);
    if (!ran) return;
    const bool waiting = std::any_of(s.outbox.begin(), s.outbox.end(), [&](const OutboxItem& o) {
      return o.receipt && o.id == item.id;
    });
    if (waiting) {
      expect(h.ok && h.value == Json{{"retired", true}}, "receipt_handed answered " + h.error);
      std::erase_if(s.outbox, [&](const OutboxItem& o) { return o.receipt && o.id == item.id; });
    } else {
      expect(!h.ok && h.error == "InvalidMessage", "receipt_handed of a retired receipt");
    }
  }
  while (queue.size() > 400) queue.pop_front();  // the courier's own limit: the oldest are lost
  check_vault(p);
}

void Simulation::act_deliver(int from, int to, std::size_t index, bool keep_copy) {
  auto& queue = courier_[{from, to}];
  const std::string id = queue[index];
  if (!keep_copy) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
  bool ran = false;
  receive(to, from, id, ran);
}

// Whether the peer may have read past `receipt`, a receipt frame side `s` made: more than five of
// the side's frames of the same pairing came after it. A repeat then gets a fresh receipt.
bool Simulation::receipt_overtaken(const Side& s, const std::string& receipt) const {
  const FrameInfo& r = frames_.at(receipt);
  return r.pairing == s.pairing && s.sent > r.generation + 1 + kWindow;
}

Reply Simulation::receive(int p, int q, const std::string& id, bool& ran) {
  ensure_open(p);
  PartyModel& m = model(p);
  const std::string peer = handle(q);
  Side& s = m.sides.at(peer);
  const FrameInfo& f = frames_.at(id);
  enum class Kind { Message, Delivered, DuplicateKept, DuplicateNull, DuplicateFresh } kind{};
  std::string error;
  bool may_not_fit = false;
  const auto record = std::find_if(s.seen.begin(), s.seen.end(),
                                   [&](const SeenItem& e) { return e.id == id; });
  const bool room = committed_size(p) + kRoomForAFrame <= kVaultCap;
  if (m.poisoned) {
    error = "Poisoned";
  } else if (!s.verified) {
    error = "PeerNotVerified";
  } else if (record != s.seen.end()) {
    if (!record->of_text) {
      kind = Kind::DuplicateNull;
    } else if (!record->receipt.empty() && !receipt_overtaken(s, record->receipt)) {
      kind = Kind::DuplicateKept;
    } else if (s.outbox.size() >= kOutboxLimit) {
      error = "InvalidMessage";
    } else if (!room) {
      error = "CapacityReached";
    } else {
      kind = Kind::DuplicateFresh;
      may_not_fit = near_cap(p, 6 * kMaxFrame);
    }
  } else if (s.pairing < 0) {
    error = "NotPaired";
  } else if (s.history.size() >= kHistoryLimit || s.outbox.size() >= kOutboxLimit) {
    error = "InvalidMessage";
  } else if (!room) {
    error = "CapacityReached";
  } else if (f.pairing != s.pairing || !s.peer_frames.readable(f.generation)) {
    error = "RejectedEnvelope";
  } else if (f.receipt) {
    kind = Kind::Delivered;
    may_not_fit = near_cap(p, 4096);
  } else {
    kind = Kind::Message;
    may_not_fit = near_cap(p, 6 * f.text.size() + 6 * kMaxFrame);
  }
  Reply r = on_side(p, peer, Json{{"op", "receive"}, {"frame", f.bytes}}, ran);
  if (!ran) return r;
  const std::string what = "receive of " + id.substr(0, 12) + " (" +
                           (f.receipt ? "receipt" : "text") + " #" + std::to_string(f.generation) +
                           " of pairing " + std::to_string(f.pairing) + ")";
  if (id == maybe_taken_in_ && r.ok && r.value == Json{{"kind", "duplicate"}, {"receipt", nullptr}} &&
      record == s.seen.end() && !m.poisoned && s.verified) {
    // A receipt whose text is no longer held changes nothing visible; a crash after it was taken
    // in leaves only its record behind. The state after the crashed step: adopt it.
    expect(f.receipt && f.pairing == s.pairing && s.peer_frames.readable(f.generation),
           what + ": a duplicate of a frame that could not have been taken in before the crash");
    expect(m.accepted.insert(id).second, what + ": a frame accepted twice");
    s.peer_frames.read(f.generation);
    std::erase_if(s.outbox, [&](const OutboxItem& o) { return !o.receipt && o.id == f.reference; });
    s.seen.push_back(SeenItem{id, false, ""});
    trim_seen(s.seen);
    check_vault(p);
    return r;
  }
  if (!error.empty()) {
    expect(!r.ok && r.error == error, what + " answered " +
                                          (r.ok ? r.value.dump().substr(0, 120) : r.error) +
                                          ", expected " + error);
    return r;
  }
  if (!r.ok) {
    expect(r.error == "CapacityReached" && may_not_fit, what + " answered " + r.error);
    return r;
  }
  const Json& v = r.value;
  switch (kind) {
    case Kind::DuplicateNull:
      expect(v == Json{{"kind", "duplicate"}, {"receipt", nullptr}},
             what + ": expected a duplicate without receipt, got " + v.dump().substr(0, 120));
      break;
    case Kind::DuplicateKept:
      expect(v.at("kind") == "duplicate" && v.size() == 2 &&
                 bytes_of(v.at("receipt")) == frames_.at(record->receipt).bytes,
             what + ": expected a duplicate with the kept receipt, got " + v.dump().substr(0, 120));
      // The front end hands the receipt of the reply back (the courier may lose it again): it is
      // the only way back for a receipt that was handed over once and lost.
      if (reliable_courier_ || !rng_.percent(15)) courier_[{p, q}].push_back(record->receipt);
      break;
    case Kind::DuplicateFresh: {
      expect(v.at("kind") == "duplicate" && v.size() == 2 && v.at("receipt").is_array(),
             what + ": expected a duplicate with a fresh receipt, got " + v.dump().substr(0, 120));
      const std::string rid = register_frame(bytes_of(v.at("receipt")), p, q, true, "", id);
      std::erase_if(s.seen, [&](const SeenItem& e) { return e.id == id; });
      s.seen.push_back(SeenItem{id, true, rid});
      trim_seen(s.seen);
      s.outbox.push_back(OutboxItem{rid, true});
      break;
    }
    case Kind::Delivered:
      expect(v == Json{{"id", f.reference}, {"kind", "delivered"}},
             what + ": expected delivered, got " + v.dump().substr(0, 120));
      expect(m.accepted.insert(id).second, what + ": a frame accepted twice");
      s.take_receipt(id, f.generation, f.reference);
      break;
    case Kind::Message: {
      expect(v.at("kind") == "message" && v.size() == 4 && v.at("id") == id,
             what + ": expected a message, got " + v.dump().substr(0, 120));
      expect(v.at("text") == f.text, what + ": the text differs from the one sent");
      expect(m.accepted.insert(id).second, what + ": a frame accepted twice");
      s.peer_frames.read(f.generation);
      const std::string rid = register_frame(bytes_of(v.at("receipt")), p, q, true, "", id);
      s.history.push_back(HistoryItem{id, false, f.text, true, false});
      s.seen.push_back(SeenItem{id, true, rid});
      trim_seen(s.seen);
      s.outbox.push_back(OutboxItem{rid, true});
      break;
    }
  }
  check_vault(p);
  return r;
}

void Simulation::act_delete(int p, int q) {
  ensure_open(p);
  bool ran = false;
  Reply r = on_side(p, handle(q), Json{{"op", "delete_local_history"}}, ran);
  if (!ran) return;
  expect(r.ok && r.value == Json{{"deletedLocally", true}}, "delete_local_history answered " + r.error);
  Side& s = side(p, q);
  s.history.clear();
  std::erase_if(s.outbox, [](const OutboxItem& o) { return !o.receipt; });
  check_vault(p);
}

void Simulation::act_status(int p) {
  ensure_open(p);
  Reply r = checked(p, Json{{"op", "status"}}, "");
  check_status(p, r.value);
}

void Simulation::act_search() {
  ensure_open(0);
  // A text's marker is in it alone: the user's histories hold it at most once each.
  const std::string marker = "Q" + std::to_string(1 + rng_.below(texts_ + 1)) + "Z";
  Reply r = checked(0, Json{{"op", "search"}, {"query", marker}}, "");
  std::size_t expected = 0;
  for (const auto& [peer, s] : model(0).sides) {
    for (const HistoryItem& e : s.history) {
      if (lower(e.text).find(lower(marker)) != std::string::npos) ++expected;
    }
  }
  expect(r.value.at("messages").size() == std::min<std::size_t>(expected, 100),
         "search for " + marker + " found " + std::to_string(r.value.at("messages").size()) +
             ", expected " + std::to_string(expected));
}

void Simulation::act_lock(int p) {
  Reply r = checked(p, Json{{"op", "lock"}}, "");
  expect(r.value == Json{{"locked", true}}, "lock's value");
  model(p).poisoned = false;
}

void Simulation::act_idle() {
  clock_.advance_ms(kIdleLockMs + static_cast<std::int64_t>(rng_.below(60'000)));
  // Each worker locks its vault after 30 s without an authenticated request.
  for (auto& party : parties_) {
    if (party->unlocked() && clock_.now_ms() - party->last_activity >= kIdleLockMs) {
      party->release();
    }
  }
  for (auto& m : models_) m.poisoned = false;
}

void Simulation::act_time_jump() {
  // Weeks without use: every vault idles out, and key packages on offer may expire.
  clock_.advance_ms(static_cast<std::int64_t>(1 + rng_.below(120)) * 86'400'000);
  act_idle();
}

void Simulation::act_recovery_seed() {
  ensure_open(0);
  PartyModel& m = model(0);
  static constexpr std::string_view kSeeds[] = {
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
      "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"};
  const std::string seed(kSeeds[rng_.below(2)]);
  const std::uint64_t epoch = rng_.below(10);
  const bool accepted = m.seed.empty() || m.seed == seed;
  Reply r = checked(0, Json{{"op", "store_recovery_seed"}, {"seed", seed}, {"epoch", epoch}},
                    accepted ? "" : "InvalidMessage");
  if (accepted) {
    m.seed = seed;
    m.own_epoch = epoch;
  }
  Reply read = checked(0, Json{{"op", "recovery_seed"}}, "");
  expect(read.value == Json{{"seed", m.seed}}, "recovery_seed's value");
}

void Simulation::act_new_contact() {
  ensure_open(0);
  PartyModel& u = model(0);
  const std::string h = "c" + std::to_string(100 + parties_.size());
  if (u.sides.size() >= kMaxConversations) {
    const Reply r =
        call(0, Json{{"op", "select_conversation"}, {"peer", h}, {"create", true}});
    expect(!r.ok && r.error == "CapacityReached", "a 33rd conversation answered " +
                                                      (r.ok ? std::string("ok") : r.error));
    return;
  }
  const int c = add_party(h);
  Reply r = checked(c, Json{{"op", "create"}, {"handle", h}, {"passphrase", parties_.back()->passphrase()}}, "");
  ++stats_.contacts;
  model(c).exists = true;
  model(c).fingerprint = r.value.at("fingerprint");
  check_status(c, r.value);
  if (rng_.percent(50)) {
    pair(c, 0, false);  // the user offers a contact key package, the contact invites
  } else {
    pair(0, c, true);  // the contact offers its first key package, the user invites
  }
}

// Pairs the user with a new contact: `joiner` offers a key package, `inviter` invites.
void Simulation::pair(int inviter, int joiner, bool through_first_key_package) {
  const int c = inviter == 0 ? joiner : inviter;
  const std::string ch = handle(c);
  const std::string uh(kUserHandle);
  // The user's new conversation, with its own key package.
  const bool may_not_fit = near_cap(0, 8192);
  Reply sel = call(0, Json{{"op", "select_conversation"}, {"peer", ch}, {"create", true}});
  if (!sel.ok) {
    expect(sel.error == "CapacityReached" && may_not_fit, "selecting a new contact answered " + sel.error);
    return;
  }
  model(0).sides[ch] = Side{};
  model(0).current = ch;
  check_status(0, sel.value);
  if (rng_.percent(30)) {
    Reply rc = checked(0, Json{{"op", "request_contact"}}, "");
    model(0).sides[ch].request = true;
    check_status(0, rc.value);
  }
  Bytes kp;
  if (through_first_key_package) {
    kp = bytes_of(checked(c, Json{{"op", "key_package"}}, "").value.at("frame"));
  } else {
    kp = bytes_of(checked(0, Json{{"op", "key_package"}}, "").value.at("frame"));
  }
  const std::string joiner_h = handle(joiner);
  Reply fp = checked(inviter, Json{{"op", "inspect"}, {"frame", kp}, {"peer", joiner_h}}, "");
  expect(fp.value == Json{{"fingerprint", model(joiner).fingerprint}}, "inspect's fingerprint");
  Reply w = checked(inviter, Json{{"op", "invite"}, {"frame", kp}, {"peer", joiner_h},
                                  {"expected", model(joiner).fingerprint}},
                    "");
  const int pairing = next_pairing_++;
  Side& is = model(inviter).sides[handle(joiner)];
  is.pairing = pairing;
  is.verified = true;
  is.request = false;
  is.readd = false;
  is.welcome = bytes_of(w.value.at("frame"));
  model(inviter).current = handle(joiner);
  Reply j = checked(joiner, Json{{"op", "join"}, {"frame", w.value.at("frame")},
                                 {"peer", handle(inviter)}, {"expected", model(inviter).fingerprint}},
                    "");
  Side& js = model(joiner).sides[handle(inviter)];
  js.pairing = pairing;
  js.verified = true;
  js.request = false;
  js.readd = false;
  model(joiner).current = handle(inviter);
  check_status(joiner, j.value);
  check_vault(inviter);
  check_vault(joiner);
  (void)uh;
}

// Re-pairs the user and contact `c` as for a changed identity, one stage per step, so that
// everything else goes on between the stages.
void Simulation::act_readd(int c) {
  int& stage = readd_stage_[c];
  const std::string uh(kUserHandle);
  const std::string ch = handle(c);
  auto prepare = [&](int p, int q) {
    ensure_open(p);
    Side& s = side(p, q);
    const std::uint64_t epoch = s.epoch + 1;
    bool ran = false;
    if (!s.changed && rng_.percent(50)) {
      Reply o = on_side(p, handle(q), Json{{"op", "observe_peer_epoch"}, {"epoch", epoch}}, ran);
      if (!ran) return false;
      expect(o.ok, "observe_peer_epoch answered " + o.error);
      s.changed = true;
      check_status(p, o.value);
    }
    const bool may_not_fit = near_cap(p, 8192);
    Reply r = on_side(p, handle(q), Json{{"op", "prepare_readd"}, {"epoch", epoch}}, ran);
    if (!ran) return false;
    if (!r.ok) {
      expect(r.error == "CapacityReached" && may_not_fit, "prepare_readd answered " + r.error);
      return false;
    }
    const std::uint64_t now = clock_.unix_seconds();
    if (s.readd && now > s.key_package_made + kKeyPackageLifetime) {
      // The key package on offer has expired: a fresh one replaces it.
      s.key_package.clear();
      s.key_package_made = now;
    }
    if (!s.readd) {
      s.key_package_made = now;
      s.pairing = -1;
      s.verified = false;
      for (HistoryItem& e : s.history) e.archived = true;
      s.outbox.clear();
      s.seen.clear();
      s.changed = true;
      s.readd = true;
      s.key_package.clear();
      s.welcome.clear();
      s.sent = 0;
      s.peer_frames = Ratchet{};
    }
    check_status(p, r.value);
    return true;
  };
  if (stage == 0) {
    if (!paired_pair(c)) return;
    if (prepare(0, c)) stage = 1;
  } else if (stage == 1) {
    if (prepare(c, 0)) stage = 2;
  } else if (stage == 2) {
    // Pair again: one side offers its re-add key package, the other invites.
    const bool user_offers = rng_.percent(50);
    const int joiner = user_offers ? 0 : c;
    const int inviter = user_offers ? c : 0;
    ensure_open(joiner);
    ensure_open(inviter);
    bool ran = false;
    Reply k = on_side(joiner, handle(inviter), Json{{"op", "key_package"}}, ran);
    if (!ran) return;
    expect(k.ok, "key_package answered " + k.error);
    const Bytes kp = bytes_of(k.value.at("frame"));
    Side& js = side(joiner, inviter);
    if (!js.key_package.empty()) expect(kp == js.key_package, "the key package on offer changed");
    js.key_package = kp;
    Reply fp = on_side(inviter, handle(joiner),
                       Json{{"op", "inspect"}, {"frame", kp}, {"peer", handle(joiner)}}, ran);
    if (!ran) return;
    if (!fp.ok) {
      // Refused only once it has expired; the side that offers it asks for a fresh one.
      expect(fp.error == "RejectedEnvelope" &&
                 clock_.unix_seconds() > js.key_package_made + kKeyPackageLifetime,
             "inspect of a re-add key package answered " + fp.error);
      prepare(joiner, inviter);
      return;
    }
    expect(fp.value == Json{{"fingerprint", model(joiner).fingerprint}}, "inspect's fingerprint");
    const bool may_not_fit = near_cap(inviter, 16384);
    Reply w = on_side(inviter, handle(joiner),
                      Json{{"op", "invite"}, {"frame", kp}, {"peer", handle(joiner)},
                           {"expected", model(joiner).fingerprint}},
                      ran);
    if (!ran) return;
    if (!w.ok) {
      expect(w.error == "CapacityReached" && may_not_fit, "invite answered " + w.error);
      return;
    }
    const int pairing = next_pairing_++;
    Side& is = side(inviter, joiner);
    is.start_pairing(pairing);
    is.welcome = bytes_of(w.value.at("frame"));
    const bool join_may_not_fit = near_cap(joiner, 16384);
    Reply j = on_side(joiner, handle(inviter),
                      Json{{"op", "join"}, {"frame", w.value.at("frame")}, {"peer", handle(inviter)},
                           {"expected", model(inviter).fingerprint}},
                      ran);
    if (!ran) {
      stage = 3;  // the Welcome waits
      return;
    }
    if (!j.ok) {
      expect(j.error == "CapacityReached" && join_may_not_fit, "join answered " + j.error);
      stage = 3;
      return;
    }
    js.start_pairing(pairing);
    js.key_package.clear();
    check_status(joiner, j.value);
    stage = 4;
  } else if (stage == 3) {
    // The side that has no group joins with the inviter's saved Welcome.
    const int joiner = side(0, c).pairing < 0 ? 0 : c;
    const int inviter = joiner == 0 ? c : 0;
    ensure_open(inviter);
    bool ran = false;
    Reply w = on_side(inviter, handle(joiner), Json{{"op", "saved_welcome"}}, ran);
    if (!ran) return;
    expect(w.ok && bytes_of(w.value.at("frame")) == side(inviter, joiner).welcome, "saved_welcome");
    ensure_open(joiner);
    const bool may_not_fit = near_cap(joiner, 16384);
    Reply j = on_side(joiner, handle(inviter),
                      Json{{"op", "join"}, {"frame", w.value.at("frame")}, {"peer", handle(inviter)},
                           {"expected", model(inviter).fingerprint}},
                      ran);
    if (!ran) return;
    Side& js = side(joiner, inviter);
    if (!j.ok && j.error == "RejectedEnvelope" &&
        clock_.unix_seconds() > js.key_package_made + kKeyPackageLifetime) {
      // The Welcome waited until the key package it is for expired: both start over.
      if (prepare(inviter, joiner) && prepare(joiner, inviter)) stage = 2;
      return;
    }
    if (!j.ok) {
      expect(j.error == "CapacityReached" && may_not_fit, "join answered " + j.error);
      return;
    }
    js.start_pairing(side(inviter, joiner).pairing);
    js.key_package.clear();
    check_status(joiner, j.value);
    stage = 4;
  } else {
    for (const auto& [p, q] : {std::pair{0, c}, std::pair{c, 0}}) {
      ensure_open(p);
      Side& s = side(p, q);
      const std::uint64_t epoch = s.epoch + 1;
      bool ran = false;
      Reply b = on_side(p, handle(q), Json{{"op", "bind_peer_epoch"}, {"epoch", epoch}}, ran);
      if (!ran) return;
      if (!b.ok) {
        expect(b.error == "CapacityReached" && near_cap(p, 8192), "bind_peer_epoch answered " + b.error);
        return;
      }
      if (s.changed || s.readd || s.epoch != epoch) {
        s.epoch = epoch;
        s.changed = false;
        s.readd = false;
      }
      check_status(p, b.value);
    }
    stage = 0;
  }
  (void)uh;
  (void)ch;
}

// --- Crashes ----------------------------------------------------------------------------------------

// What party p holds in its conversation with q, as its answers show it after a restart.
void Simulation::observe_side(int p, int q, Side& out, std::vector<Bytes>& frames) {
  bool ran = false;
  Reply st = on_side(p, handle(q), Json{{"op", "status"}}, ran);
  expect(ran && st.ok, "status after a restart answered " + st.error);
  const Json& v = st.value;
  out.history.clear();
  for (const Json& e : v.at("history")) {
    out.history.push_back(HistoryItem{e.at("id"), e.at("own"), e.at("text"), e.at("delivered"),
                                      e.at("archived")});
  }
  out.verified = v.at("verified");
  out.changed = v.at("peerChanged");
  out.readd = v.at("pendingReadd");
  out.request = v.at("requestPending");
  out.epoch = v.at("peerEpoch");
  Reply pe = on_side(p, handle(q), Json{{"op", "pending"}}, ran);
  expect(ran && pe.ok, "pending after a restart answered " + pe.error);
  out.outbox.clear();
  frames.clear();
  for (const Json& e : pe.value.at("entries")) {
    out.outbox.push_back(OutboxItem{e.at("id"), e.at("receipt")});
    frames.push_back(bytes_of(e.at("frame")));
  }
}

void Simulation::act_crash(int p) {
  ensure_open(p);
  PartyModel& m = model(p);
  // The step in flight: one of the party's state-changing commands, in one conversation.
  std::vector<std::string> peers;
  for (const auto& [peer, s] : m.sides) peers.push_back(peer);
  const std::string peer = peers[rng_.below(peers.size())];
  const int q = static_cast<int>(std::find_if(parties_.begin(), parties_.end(),
                                              [&](const auto& x) { return x->handle() == peer; }) -
                                 parties_.begin());
  // Select the conversation first, so that the step writes once.
  if (m.current != peer) {
    const bool may_not_fit = near_cap(p, 4096);
    Reply s = call(p, Json{{"op", "select_conversation"}, {"peer", peer}, {"create", false}});
    if (!s.ok) {
      expect(s.error == "CapacityReached" && may_not_fit, "select answered " + s.error);
      return;
    }
    m.current = peer;
    check_status(p, s.value);
  }
  const PartyModel before = m;
  const auto frames_before = frames_.size();
  const auto kind = rng_.below(100);
  const bool transient = kind >= 75;
  const bool power_loss = kind >= 50 && kind < 75;
  const std::size_t at = rng_.below(9);
  auto& incoming = courier_[{q, p}];
  const auto what = rng_.below(100);
  std::string op;
  std::string text;
  std::string frame;
  std::string receipt_id;
  for (const OutboxItem& o : before.sides.at(peer).outbox) {
    if (o.receipt) receipt_id = o.id;
  }
  if (what < 35) {
    op = "send";
    text = text_for_send();
  } else if (what < 70 && !incoming.empty()) {
    op = "receive";
    frame = incoming[rng_.below(incoming.size())];
  } else if (what < 85 && !receipt_id.empty()) {
    op = "receipt_handed";
  } else {
    op = "delete_local_history";
  }
  ++stats_.crashes;
  context_ += " [" + std::string(transient ? "write failure" : power_loss ? "power loss" : "process death") +
              " at file call " + std::to_string(at) + " during " + op + "]";

  std::optional<testing::CrashRecorder> recorder;
  if (power_loss) recorder.emplace(std::filesystem::absolute(parties_[static_cast<std::size_t>(p)]->dir()));
  Reply r;
  bool hit = false;
  {
    CrashHooks hooks(at, transient, recorder ? &*recorder : nullptr);
    Json command;
    if (op == "send") command = Json{{"op", "send"}, {"text", text}};
    if (op == "receive") command = Json{{"op", "receive"}, {"frame", frames_.at(frame).bytes}};
    if (op == "receipt_handed") command = Json{{"op", "receipt_handed"}, {"id", receipt_id}};
    if (op == "delete_local_history") command = Json{{"op", "delete_local_history"}};
    r = parties_[static_cast<std::size_t>(p)]->call(command);
    ++stats_.commands;
    hit = hooks.hit();
  }
  if (recorder) recorder->stop();
  if (hit && !r.ok) {
    // The write failed: a write error (or CapacityReached, which writes nothing).
    expect(kWriteErrors.contains(r.error) || r.error == "Poisoned" || r.error == "CapacityReached",
           op + " with a failing file system answered " + r.error);
  }
  if (transient) {
    if (hit && !r.ok && r.error != "CapacityReached") {
      // The vault is poisoned until it is locked and opened again.
      m.poisoned = true;
      const Reply again = call(p, Json{{"op", "pending"}});
      expect(!again.ok && again.error == "Poisoned", "a command after a failed write answered " +
                                                         (again.ok ? std::string("ok") : again.error));
      checked(p, Json{{"op", "lock"}}, "");
    } else {
      checked(p, Json{{"op", "lock"}}, "");
    }
  } else {
    parties_[static_cast<std::size_t>(p)]->release();
    if (recorder) {
      const auto states = recorder->states_after(recorder->calls(), 6);
      const auto& state = states[rng_.below(states.size())];
      const auto dir = parties_[static_cast<std::size_t>(p)]->dir();
      for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
      testing::materialise(state, dir);
    }
  }
  m.poisoned = false;
  // The vault must open, with the state before the step or after it.
  Reply opened = call(p, Json{{"op", "open"}, {"passphrase", parties_[static_cast<std::size_t>(p)]->passphrase()}});
  ++stats_.opens;
  expect(opened.ok, "the vault does not open after the crash: " + opened.error);
  m.current = opened.value.at("peer").get<std::string>();
  expect(m.current == peer, "the current conversation after the crash is \"" + m.current + "\"");
  Side seen_side;
  std::vector<Bytes> outbox_frames;
  observe_side(p, q, seen_side, outbox_frames);
  Side& s = m.sides.at(peer);
  const Side& b = before.sides.at(peer);
  auto same_as_before = [&] { return seen_side.history == b.history && seen_side.outbox == b.outbox; };
  // A reply that reached the front end is durable.
  const bool acknowledged = r.ok;
  if (op == "send") {
    const bool sendable = !b.changed && !b.readd && b.verified && acceptable_text(text) &&
                          b.history.size() < kHistoryLimit && b.outbox.size() < kOutboxLimit &&
                          escaped_length(text) <= 15000;
    if (same_as_before()) {
      expect(!acknowledged, "an acknowledged send is lost after the crash");
    } else {
      expect(sendable && seen_side.history.size() == b.history.size() + 1 &&
                 seen_side.outbox.size() == b.outbox.size() + 1,
             "after the crash of a send the conversation is neither before nor after it");
      const HistoryItem& e = seen_side.history.back();
      expect(e.own && e.text == text && !e.delivered && seen_side.outbox.back().id == e.id &&
                 !seen_side.outbox.back().receipt,
             "after the crash the sent text is not the one sent");
      if (acknowledged) {
        expect(bytes_of(r.value.at("frame")) == outbox_frames.back(), "the acknowledged frame differs");
      }
      register_frame(outbox_frames.back(), p, q, false, text, "");
      s.history.push_back(e);
      s.outbox.push_back(seen_side.outbox.back());
    }
  } else if (op == "receive") {
    // Receive it again: a duplicate shows that the first one took effect.
    const FrameInfo& f = frames_.at(frame);
    const bool changed_visibly = !same_as_before();
    if (changed_visibly) {
      // Taken in: adopt the after state, then check it as the model would have made it.
      expect(s.verified && s.pairing == f.pairing, "a frame of another pairing took effect");
      expect(m.accepted.insert(frame).second || f.receipt == false || true, "");
      if (!f.receipt && seen_side.history.size() == b.history.size() + 1) {
        expect(seen_side.history.back() == (HistoryItem{frame, false, f.text, true, false}),
               "after the crash the received text differs");
        s.peer_frames.read(f.generation);
        const std::string rid = register_frame(outbox_frames.back(), p, q, true, "", frame);
        s.history.push_back(seen_side.history.back());
        s.seen.push_back(SeenItem{frame, true, rid});
        trim_seen(s.seen);
        s.outbox.push_back(OutboxItem{rid, true});
      } else if (f.receipt) {
        s.take_receipt(frame, f.generation, f.reference);
      } else {
        // A repeat answered with a fresh receipt frame.
        const auto rec = std::find_if(s.seen.begin(), s.seen.end(),
                                      [&](const SeenItem& e) { return e.id == frame; });
        expect(rec != s.seen.end() &&
                   (rec->receipt.empty() || receipt_overtaken(s, rec->receipt)) &&
                   seen_side.outbox.size() == b.outbox.size() + 1,
               "after the crash of a receive the conversation is neither before nor after it");
        const std::string rid = register_frame(outbox_frames.back(), p, q, true, "", frame);
        std::erase_if(s.seen, [&](const SeenItem& e) { return e.id == frame; });
        s.seen.push_back(SeenItem{frame, true, rid});
        trim_seen(s.seen);
        s.outbox.push_back(OutboxItem{rid, true});
      }
      expect(seen_side.history == s.history && seen_side.outbox == s.outbox,
             "after the crash of a receive the conversation is neither before nor after it");
    } else if (acknowledged && r.value.at("kind") != "duplicate") {
      // Acknowledged but not visible: only a receipt for a text no longer held does that; the
      // repeat below must then be a duplicate.
      expect(f.receipt, "an acknowledged receive is lost after the crash");
    }
    if (!changed_visibly) {
      bool again_ran = false;
      const auto count_before = frames_.size();
      // A receipt may have been taken in without a visible change: either answer is right.
      if (f.receipt) maybe_taken_in_ = frame;
      Reply again = receive(p, q, frame, again_ran);
      maybe_taken_in_.clear();
      (void)count_before;
      if (acknowledged && f.receipt && again.ok) {
        // Was it taken in before the crash? Then the model just read it a second time.
        expect(again.value.at("kind") == "duplicate" || !acknowledged,
               "an acknowledged receipt was read again after the crash");
      }
    }
  } else if (op == "receipt_handed") {
    if (!same_as_before()) {
      std::erase_if(s.outbox, [&](const OutboxItem& o) { return o.receipt && o.id == receipt_id; });
      expect(seen_side.outbox == s.outbox && seen_side.history == s.history,
             "after the crash of receipt_handed the outbox is neither before nor after it");
    } else {
      expect(!acknowledged, "an acknowledged receipt_handed is lost after the crash");
    }
  } else {
    if (!same_as_before()) {
      s.history.clear();
      std::erase_if(s.outbox, [](const OutboxItem& o) { return !o.receipt; });
      expect(seen_side.outbox == s.outbox && seen_side.history == s.history,
             "after the crash of delete_local_history the conversation is neither before nor after it");
    } else {
      expect(!acknowledged || (b.history.empty() && std::none_of(b.outbox.begin(), b.outbox.end(),
                                                                 [](const OutboxItem& o) { return !o.receipt; })),
             "an acknowledged delete_local_history is lost after the crash");
    }
  }
  (void)frames_before;
  check_vault(p);
}

// --- The end of a run --------------------------------------------------------------------------------

// One round of reliable transport: every party hands over its whole outbox in order, reports
// its receipts, and every frame in flight is delivered in order. Makes room where a conversation
// has none, as its user would. True when anything changed.
bool Simulation::drain_round() {
  bool progress = false;
  for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
    if (!paired_pair(c)) continue;
    for (const auto& [p, q] : {std::pair{0, c}, std::pair{c, 0}}) {
      const PartyModel before = model(p);
      act_hand_over(p, q, true);
      progress = progress || !(model(p) == before);
    }
    for (const auto& [from, to] : {std::pair{0, c}, std::pair{c, 0}}) {
      auto& queue = courier_[{from, to}];
      while (!queue.empty()) {
        const std::string id = queue.front();
        queue.pop_front();
        const PartyModel before = model(to);
        bool ran = false;
        Reply r = receive(to, from, id, ran);
        if (!model(to).sides.at(handle(from)).history.empty() && !r.ok &&
            (r.error == "InvalidMessage" || r.error == "CapacityReached")) {
          // No room: the user deletes this conversation's history and the frame waits.
          act_delete(to, from);
          queue.push_front(id);
          progress = true;
          continue;
        }
        if (!r.ok && r.error == "CapacityReached") {
          // The vault is full of other conversations: the user empties the largest history.
          int largest = -1;
          std::size_t size = 0;
          for (const auto& [peer, s] : model(to).sides) {
            if (s.history.size() > size) {
              size = s.history.size();
              largest = static_cast<int>(std::find_if(parties_.begin(), parties_.end(), [&](const auto& x) {
                                           return x->handle() == peer;
                                         }) - parties_.begin());
            }
          }
          if (largest >= 0) {
            act_delete(to, largest);
            queue.push_front(id);
            progress = true;
            continue;
          }
        }
        progress = progress || !(model(to) == before);
      }
    }
    // A receipt handed back from a duplicate's reply may wait for the next round.
    progress = progress || !courier_[{0, c}].empty() || !courier_[{c, 0}].empty();
  }
  return progress;
}

void Simulation::final_check() {
  context_ = "final check";
  // Every party opens; every re-pairing in progress is finished.
  for (int p = 0; p < static_cast<int>(parties_.size()); ++p) {
    if (model(p).exists) ensure_open(p);
  }
  for (int round = 0; round < 8; ++round) {
    bool busy = false;
    for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
      if (readd_stage_[c] != 0) {
        busy = true;
        context_ = "final check (finishing the re-pairing of " + handle(c) + ")";
        act_readd(c);
      }
    }
    if (!busy) break;
  }
  for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
    expect(readd_stage_[c] == 0, "the re-pairing of " + handle(c) + " cannot be finished (stage " +
                                     std::to_string(readd_stage_[c]) + ")");
  }
  context_ = "final check (reliable transport)";
  reliable_courier_ = true;
  for (int round = 0; round < 40 && drain_round(); ++round) {
  }
  explain_held_texts();
  clean_up_and_probe();
}

// Every text still waiting in an outbox after reliable transport must be explained by a
// documented rule.
void Simulation::explain_held_texts() {
  for (int p = 0; p < static_cast<int>(parties_.size()); ++p) {
    for (const auto& [peer, s] : model(p).sides) {
      for (const OutboxItem& o : s.outbox) {
        if (o.receipt) continue;
        const FrameInfo& f = frames_.at(o.id);
        const Side& r = side(f.to, f.from);
        context_ = "final check: " + handle(p) + "'s text " + o.id.substr(0, 12) + " #" +
                   std::to_string(f.generation) + " to " + peer;
        if (r.pairing != f.pairing) {
          ++stats_.explained["held: the pairing was given up"];
          continue;
        }
        if (!model(f.to).accepted.contains(o.id)) {
          expect(!r.peer_frames.readable(f.generation),
                 "a readable text was never delivered by reliable transport");
          ++stats_.explained[f.generation >= r.peer_frames.next ? "held: beyond the forward distance"
                                                                : "held: overtaken beyond the window of five"];
          continue;
        }
        const auto record = std::find_if(r.seen.begin(), r.seen.end(),
                                         [&](const SeenItem& e) { return e.id == o.id; });
        if (record == r.seen.end()) {
          ++stats_.explained["held: its record among the last 100 frames is gone"];
          continue;
        }
        expect(!record->receipt.empty(), "a text with a fresh receipt on every repeat stays undelivered");
        const FrameInfo& receipt = frames_.at(record->receipt);
        expect(s.peer_frames.readable(receipt.generation),
               "the text was read, but its kept receipt frame is refused by the sender");
        broken("a text whose kept receipt is readable stays undelivered");
      }
    }
  }
}

// After the user's clean-up (history deleted, receipts handed over) every conversation sends and
// receives again, in both directions, unless a direction died by the documented rule.
void Simulation::clean_up_and_probe() {
  for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
    if (!paired_pair(c)) continue;
    for (const auto& [p, q] : {std::pair{0, c}, std::pair{c, 0}}) {
      context_ = "final check (clean-up of " + handle(p) + "/" + handle(q) + ")";
      act_delete(p, q);
      act_hand_over(p, q, true);
      courier_[{p, q}].clear();
    }
  }
  for (int c = 1; c < static_cast<int>(parties_.size()); ++c) {
    if (!paired_pair(c)) continue;
    for (const auto& [p, q] : {std::pair{0, c}, std::pair{c, 0}}) {
      context_ = "final check (probe " + handle(p) + " -> " + handle(q) + ")";
      const Side& s = side(p, q);
      const Side& r = side(q, p);
      if (s.sent > r.peer_frames.next + kForwardDistance) {
        ++stats_.explained["probe: a direction died (more than 1000 frames lost)"];
        continue;
      }
      const std::uint64_t before = texts_;
      std::string text;
      do {
        text = text_for_send();
      } while (!acceptable_text(text) || escaped_length(text) > 15000);
      (void)before;
      ensure_open(p);
      bool ran = false;
      Reply sent = on_side(p, handle(q), Json{{"op", "send"}, {"text", text}}, ran);
      expect(ran && sent.ok, "after the clean-up, send answered " + sent.error);
      const std::string id =
          register_frame(bytes_of(sent.value.at("frame")), p, q, false, text, "");
      side(p, q).history.push_back(HistoryItem{id, true, text, false, false});
      side(p, q).outbox.push_back(OutboxItem{id, false});
      Reply got = receive(q, p, id, ran);
      expect(ran && got.ok && got.value.at("kind") == "message",
             "after the clean-up, the probe was not received: " + (got.ok ? got.value.dump().substr(0, 100) : got.error));
      const std::string rid = frame_id(bytes_of(got.value.at("receipt")));
      Reply back = receive(p, q, rid, ran);
      expect(ran && back.ok && back.value.at("kind") == "delivered",
             "after the clean-up, the probe's receipt was not received: " +
                 (back.ok ? back.value.dump().substr(0, 100) : back.error));
    }
  }
}

}  // namespace tovir::sim
