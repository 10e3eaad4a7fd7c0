#include "protocol/reply.hpp"

#include <optional>
#include <type_traits>

#include "common/json_writer.hpp"

namespace tovir::protocol {

namespace {

// The members of each reply type on the wire, in ascending byte order of their names:
// Wire<T>::fields(value, visit) calls visit(name, member) once per member.
template <class T>
struct Wire;

template <Literal Name>
struct Wire<Done<Name>> {
  static void fields(const Done<Name>&, auto&& visit) { visit(Done<Name>::kName, true); }
};
template <>
struct Wire<FrameReply> {
  static void fields(const FrameReply& self, auto&& visit) { visit("frame", self.frame); }
};
template <>
struct Wire<EntriesReply> {
  static void fields(const EntriesReply& self, auto&& visit) { visit("entries", self.entries); }
};
template <>
struct Wire<transport::PendingEnvelope> {
  static void fields(const transport::PendingEnvelope& self, auto&& visit) {
    visit("frame", self.frame);
    visit("id", self.id);
    visit("receipt", self.receipt);
  }
};
template <>
struct Wire<SeedReply> {
  static void fields(const SeedReply& self, auto&& visit) { visit("seed", self.seed); }
};
template <>
struct Wire<FingerprintReply> {
  static void fields(const FingerprintReply& self, auto&& visit) {
    visit("fingerprint", self.fingerprint);
  }
};
template <>
struct Wire<SearchReply> {
  static void fields(const SearchReply& self, auto&& visit) { visit("messages", self.messages); }
};
template <>
struct Wire<conversations::SearchHit> {
  static void fields(const conversations::SearchHit& self, auto&& visit) {
    visit("id", self.id);
    visit("own", self.own);
    visit("peer", self.peer);
    visit("text", self.text);
  }
};
template <>
struct Wire<conversations::Status> {
  static void fields(const conversations::Status& self, auto&& visit) {
    visit("conversations", self.conversations);
    visit("fingerprint", self.fingerprint);
    visit("handle", self.handle);
    visit("hasRecoveryKey", self.has_recovery_key);
    visit("history", self.history);
    visit("ownEpoch", self.own_epoch);
    visit("paired", self.paired);
    visit("peer", self.peer);
    visit("peerChanged", self.peer_changed);
    visit("peerEpoch", self.peer_epoch);
    visit("peerFingerprint", self.peer_fingerprint);
    visit("pending", self.pending);
    visit("pendingReadd", self.pending_readd);
    visit("requestPending", self.request_pending);
    visit("verified", self.verified);
  }
};
template <>
struct Wire<conversations::ConversationSummary> {
  static void fields(const conversations::ConversationSummary& self, auto&& visit) {
    visit("lastMessage", self.last_message);
    visit("messageCount", self.message_count);
    visit("paired", self.paired);
    visit("peer", self.peer);
    visit("peerChanged", self.peer_changed);
    visit("pending", self.pending);
    visit("pendingReadd", self.pending_readd);
    visit("requestPending", self.request_pending);
  }
};
template <>
struct Wire<HistoryEntry> {
  static void fields(const HistoryEntry& self, auto&& visit) {
    visit("archived", self.archived);
    visit("delivered", self.delivered);
    visit("id", self.id);
    visit("own", self.own);
    visit("text", self.text);
  }
};
// An event is an object of its own members and its kind, not wrapped in a further member.
template <>
struct Wire<transport::MessageEvent> {
  static void fields(const transport::MessageEvent& self, auto&& visit) {
    visit("id", self.id);
    visit("kind", std::string_view("message"));
    visit("receipt", self.receipt);
    visit("text", self.text);
  }
};
template <>
struct Wire<transport::DeliveredEvent> {
  static void fields(const transport::DeliveredEvent& self, auto&& visit) {
    visit("id", self.id);
    visit("kind", std::string_view("delivered"));
  }
};
template <>
struct Wire<transport::DuplicateEvent> {
  static void fields(const transport::DuplicateEvent& self, auto&& visit) {
    visit("kind", std::string_view("duplicate"));
    visit("receipt", self.receipt);  // null for a receipt's repeat
  }
};

// A type with a field list: written as an object of its members.
struct IgnoreMember {
  void operator()(std::string_view, const auto&) const {}
};
template <class T>
concept Record = requires(const T& t) { Wire<T>::fields(t, IgnoreMember{}); };

// Writes (or counts) one value into `out`, a json::Writer or a json::SizeCounter.
template <class Out>
void put(Out& out, bool value) {
  out.boolean(value);
}
template <class Out>
void put(Out& out, std::uint64_t value) {
  out.u64(value);
}
template <class Out>
void put(Out& out, std::string_view value) {
  out.string(value);
}
template <class Out>
void put(Out& out, const std::string& value) {
  out.string(value);
}
template <class Out>
void put(Out& out, const SecretString& value) {
  out.string(value);
}
template <class Out>
void put(Out& out, const Bytes& value) {
  out.bytes(value);
}
template <class Out>
void put(Out& out, const std::optional<Bytes>& value) {
  if (value) {
    out.bytes(*value);
  } else {
    out.null();
  }
}
template <class Out, Record T>
void put(Out& out, const T& record);
template <class Out, class T>
void put(Out& out, const std::vector<T>& list) {
  out.begin_array();
  for (const T& item : list) put(out, item);
  out.end_array();
}
template <class Out, class... T>
void put(Out& out, const std::variant<T...>& alternatives) {
  std::visit([&out](const auto& alternative) { put(out, alternative); }, alternatives);
}
template <class Out, Record T>
void put(Out& out, const T& record) {
  out.begin_object();
  Wire<T>::fields(record, [&out](std::string_view name, const auto& member) {
    out.key(name);
    put(out, member);
  });
  out.end_object();
}

}  // namespace

std::size_t encoded_size(const Reply& reply) {
  json::SizeCounter counter;
  put(counter, reply);
  return counter.size();
}

SecretString encode_success(const Reply& reply) {
  static constexpr std::string_view kPrefix = "{\"ok\":true,\"value\":";
  SecretString out;
  // The whole line at once, the closing brace and the line feed the loop appends included: a
  // large reply is then written without ever being copied to a bigger buffer.
  out.reserve(kPrefix.size() + encoded_size(reply) + 2);
  out.append(kPrefix);
  json::Writer w(out);
  put(w, reply);
  out.push_back('}');
  return out;
}

SecretString encode_failure(std::string_view error_text) {
  SecretString out;
  out.append("{\"error\":");
  json::append_string_literal(out, error_text);
  out.append(",\"ok\":false}");
  return out;
}

}  // namespace tovir::protocol
