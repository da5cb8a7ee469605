#include "rtc/sdp_answer.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace rtc::sdp {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_pt(std::string_view value, std::string_view pt, std::string_view& rest) {
  if (value.size() <= pt.size() || value.substr(0, pt.size()) != pt || value[pt.size()] != ' ') return false;
  rest = value.substr(pt.size() + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

// The values of one section's "a=<key>:<pt> …" attributes by payload type, without the "<pt> ";
// the first one wins. Built once per section: looking each format up by scanning every attribute
// would make a section with many formats cost their square.
class PayloadValues {
 public:
  PayloadValues(const MediaDescription& m, std::string_view key) {
    for (const auto& a : m.attributes) {
      if (a.key != key || !a.value) continue;
      std::string_view v = *a.value;
      size_t space = v.find(' ');
      std::string_view rest;
      if (space == std::string_view::npos || !starts_with_pt(v, v.substr(0, space), rest)) continue;
      by_pt_.emplace(v.substr(0, space), rest);
    }
  }
  std::optional<std::string> get(std::string_view pt) const {
    auto it = by_pt_.find(pt);
    if (it == by_pt_.end()) return std::nullopt;
    return std::string(it->second);
  }

 private:
  std::unordered_map<std::string_view, std::string_view> by_pt_;
};

// fmtp "a=1;b=2" (RFC 6184 §8.1 style) → the lower-cased value of one parameter.
std::optional<std::string> fmtp_param(std::string_view fmtp, std::string_view name) {
  size_t i = 0;
  while (i <= fmtp.size()) {
    size_t semi = fmtp.find(';', i);
    std::string_view kv = fmtp.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    while (!kv.empty() && kv.back() == ' ') kv.remove_suffix(1);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && iequals(kv.substr(0, eq), name)) return lower(kv.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return std::nullopt;
}

struct Rtpmap {
  std::string name;
  uint32_t clock = 0;
  uint32_t channels = 1;
};

std::optional<Rtpmap> rtpmap(std::string_view v) {
  // "<encoding name>/<clock rate>[/<channels>]"
  Rtpmap r;
  size_t s1 = v.find('/');
  if (s1 == std::string_view::npos || s1 == 0) return std::nullopt;
  r.name = std::string(v.substr(0, s1));
  std::string_view rest = v.substr(s1 + 1);
  size_t s2 = rest.find('/');
  std::string_view clock = rest.substr(0, s2);
  auto [p, ec] = std::from_chars(clock.data(), clock.data() + clock.size(), r.clock);
  if (ec != std::errc() || p != clock.data() + clock.size()) return std::nullopt;
  if (s2 != std::string_view::npos) {
    std::string_view ch = rest.substr(s2 + 1);
    auto [q, ec2] = std::from_chars(ch.data(), ch.data() + ch.size(), r.channels);
    if (ec2 != std::errc() || q != ch.data() + ch.size()) return std::nullopt;
  }
  return r;
}

std::string subtype(std::string_view mime) {
  size_t slash = mime.find('/');
  return std::string(slash == std::string_view::npos ? mime : mime.substr(slash + 1));
}
std::string media_kind(std::string_view mime) {
  size_t slash = mime.find('/');
  return lower(mime.substr(0, slash));
}

struct Codec {
  std::string pt;
  int number = 0;
  std::string rtpmap;  // as the offer wrote it
  std::string fmtp;
};

// The offer's payload type for a track: same encoding name (any case), clock and channels.
// H.264 also needs packetization-mode=1 (RFC 6184 §6.2, non-interleaved) and one of the
// constrained-baseline profiles our encoder writes, 42e01f before 42001f.
std::optional<Codec> choose_codec(const MediaDescription& m, const LocalTrack& t) {
  const std::string name = subtype(t.mime_type);
  const bool h264 = iequals(name, "H264");
  const uint32_t clock = t.clock_rate ? t.clock_rate : (media_kind(t.mime_type) == "video" ? 90000 : 0);
  const uint32_t channels = t.channels ? t.channels : 1;
  const PayloadValues rtpmaps(m, "rtpmap"), fmtps(m, "fmtp");
  std::optional<Codec> best;
  int best_rank = 1 << 30;
  for (const auto& pt : m.formats) {
    // RFC 3551 §6: dynamic and static payload types are 0–127.
    int number = -1;
    auto [e, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), number);
    if (ec != std::errc() || e != pt.data() + pt.size() || number < 0 || number > 127) continue;
    auto map_text = rtpmaps.get(pt);
    if (!map_text) continue;
    auto map = rtpmap(*map_text);
    if (!map || !iequals(map->name, name) || map->clock != clock) continue;
    if (media_kind(t.mime_type) == "audio" && map->channels != channels) continue;
    std::string fmtp = fmtps.get(pt).value_or("");
    int rank = 0;
    if (h264) {
      if (fmtp_param(fmtp, "packetization-mode") != "1") continue;
      // RFC 6184 §8.1: without profile-level-id the profile is 42000A.
      auto profile = fmtp_param(fmtp, "profile-level-id").value_or("42000a");
      if (profile == "42e01f")
        rank = 0;
      else if (profile == "42001f")
        rank = 1;
      else
        continue;
    }
    if (rank < best_rank) {
      best_rank = rank;
      best = Codec{pt, number, *map_text, fmtp};
    }
  }
  return best;
}

// Text we put into the answer must not be able to end a line or split a field.
bool safe_text(std::string_view s, bool allow_space) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || (!allow_space && c == ' ')) return false;
  return true;
}

rt::Result<void> check_local(const LocalParameters& l) {
  if (l.ice.ufrag.empty() || l.ice.pwd.empty() || !safe_text(l.ice.ufrag, false) || !safe_text(l.ice.pwd, false))
    return rt::fail("sdp: bad local ICE credentials");
  if (l.fingerprint.empty() || !safe_text(l.fingerprint, true)) return rt::fail("sdp: bad local fingerprint");
  for (const auto& t : l.tracks) {
    if (t.mime_type.find('/') == std::string::npos || !safe_text(t.mime_type, false) ||
        !safe_text(t.fmtp, false) || t.track_id.empty() || !safe_text(t.track_id, false) ||
        t.stream_id.empty() || !safe_text(t.stream_id, false) || !safe_text(t.cname, false))
      return rt::fail("sdp: bad local track \"" + t.track_id + "\"");
  }
  return {};
}

}  // namespace

namespace {

// The id of an offered header extension (RFC 8285 §5: "a=extmap:<id>[/<direction>] <uri> ..."),
// when it fits the one-byte header form (1-14).
std::optional<int> extension_id(const MediaDescription& m, std::string_view uri) {
  for (const auto& v : m.values("extmap")) {
    std::string_view rest(v);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view id = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    if (const auto slash = id.find('/'); slash != std::string_view::npos) id = id.substr(0, slash);
    const auto end = rest.find(' ');
    if (rest.substr(0, end) != uri) continue;
    int n = 0;
    auto [e, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec == std::errc() && e == id.data() + id.size() && n >= 1 && n <= 14) return n;
  }
  return std::nullopt;
}

}  // namespace

rt::Result<Setup> answer_setup(const SessionDescription& offer) {
  auto s = setup(offer);
  if (!s) return s.failure();
  switch (*s) {
    case Setup::actpass:
    case Setup::passive: return Setup::active;
    case Setup::active: return Setup::passive;
    case Setup::holdconn: break;
  }
  return rt::fail("sdp: offer holds its DTLS connection (setup:holdconn)");
}

rt::Result<Answer> build_answer(const SessionDescription& offer, const LocalParameters& local) {
  // parse() refuses these already; a description built in code meets the same limit here.
  if (offer.media.size() > kMaxMediaSections)
    return rt::fail("sdp: more than " + std::to_string(kMaxMediaSections) + " media sections");
  if (auto r = check_local(local); !r) return r.failure();
  if (auto r = ice_credentials(offer); !r) return r.failure();
  if (auto r = fingerprint(offer); !r) return r.failure();
  auto derived = answer_setup(offer);
  if (!derived) return derived.failure();

  Answer a;
  a.setup = local.setup.value_or(*derived);
  if (a.setup != *derived) return rt::fail(std::string("sdp: setup:") + setup_name(a.setup) + " does not answer the offer's");
  // RFC 8445 §6.1.1: a full agent facing a lite one takes the controlling role.
  a.ice_controlling = ice_lite(offer);

  const auto group = bundle_group(offer);
  if (group.empty() && offer.media.size() > 1) return rt::fail("sdp: offer does not bundle its media sections");
  const std::unordered_set<std::string_view> grouped(group.begin(), group.end());
  std::set<std::string> mids;
  for (const auto& m : offer.media) {
    const std::string mid = m.mid();
    if (mid.empty() && offer.media.size() > 1) return rt::fail("sdp: offered media section without a=mid");
    if (!mid.empty() && !mids.insert(mid).second) return rt::fail("sdp: mid \"" + mid + "\" used twice");
  }

  const Direction session_dir = offer.session_direction().value_or(Direction::sendrecv);
  std::vector<bool> used(local.tracks.size(), false);
  bool have_data = false;
  std::vector<std::optional<Codec>> codecs(offer.media.size());

  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    AnsweredMedia am;
    am.mid = m.mid();
    am.kind = m.kind;
    const bool bundled = group.empty() || grouped.count(am.mid) != 0;
    const bool offered = m.port != 0 || m.has("bundle-only");
    if (bundled && offered) {
      if ((m.kind == "audio" || m.kind == "video") && m.protocol.find("RTP/") != std::string::npos) {
        std::optional<int> track_for_codec;
        for (size_t t = 0; t < local.tracks.size() && !codecs[i]; ++t) {
          if (used[t] || media_kind(local.tracks[t].mime_type) != m.kind) continue;
          codecs[i] = choose_codec(m, local.tracks[t]);
          if (codecs[i]) track_for_codec = static_cast<int>(t);
        }
        if (codecs[i]) {
          am.accepted = true;
          am.payload_type = codecs[i]->number;
          am.rtcp_rsize = m.has("rtcp-rsize");
          if (m.kind == "video") am.playout_delay_id = extension_id(m, kPlayoutDelayUri);
          const Direction theirs = m.direction(session_dir);
          // We only send: a section the phone receives on is answered sendonly (RFC 8829 §5.3.1).
          if (theirs == Direction::recvonly || theirs == Direction::sendrecv) {
            am.direction = Direction::sendonly;
            am.track = track_for_codec;
            used[*track_for_codec] = true;
          }
        }
      } else if (m.kind == "application" && m.protocol.find("DTLS/SCTP") != std::string::npos &&
                 std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end() &&
                 local.data_channel && !have_data) {
        am.accepted = true;
        have_data = true;
        uint32_t port = 5000;
        if (auto p = m.value("sctp-port")) {
          auto [e, ec] = std::from_chars(p->data(), p->data() + p->size(), port);
          if (ec != std::errc() || e != p->data() + p->size() || port == 0 || port > 65535)
            return rt::fail("sdp: bad sctp-port \"" + *p + "\"");
        }
        a.remote_sctp_port = static_cast<uint16_t>(port);
        if (auto mm = m.value("max-message-size")) {
          uint64_t v = 0;
          auto [e, ec] = std::from_chars(mm->data(), mm->data() + mm->size(), v);
          // A size beyond 64 bits is beyond anything we could send: no limit, as 0 says too.
          if (ec == std::errc::result_out_of_range && e == mm->data() + mm->size()) v = 0;
          else if (ec != std::errc() || e != mm->data() + mm->size())
            return rt::fail("sdp: bad max-message-size \"" + *mm + "\"");
          a.remote_max_message_size = v;  // RFC 8841 §6: 0 means no limit
        }
      }
    }
    a.media.push_back(std::move(am));
  }
  if (std::none_of(a.media.begin(), a.media.end(), [](const AnsweredMedia& m) { return m.accepted; }))
    return rt::fail("sdp: nothing in the offer can be answered");

  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(local.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (!group.empty()) {
    // RFC 8843 §7.3: the answer's group keeps the offer's order, without rejected sections.
    std::unordered_set<std::string_view> accepted;
    for (const auto& am : a.media)
      if (am.accepted) accepted.insert(am.mid);
    std::string g = "a=group:BUNDLE";
    for (const auto& mid : group)
      if (accepted.count(mid)) g += " " + mid;
    line(g);
  }
  std::string wms = "a=msid-semantic: WMS";
  std::set<std::string> streams;
  for (const auto& am : a.media)
    if (am.track && streams.insert(local.tracks[*am.track].stream_id).second)
      wms += " " + local.tracks[*am.track].stream_id;
  line(wms);

  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    const auto& am = a.media[i];
    const bool rtp = m.kind == "audio" || m.kind == "video";
    if (!am.accepted) {
      // RFC 8866 §5.14 / RFC 3264 §6: a rejected section keeps its place with port 0.
      line("m=" + m.kind + " 0 " + m.protocol + " " + m.formats.front());
      line("c=IN IP4 0.0.0.0");
      if (!am.mid.empty()) line("a=mid:" + am.mid);
      if (rtp) line("a=inactive");
      continue;
    }
    if (rtp)
      line("m=" + m.kind + " 9 " + m.protocol + " " + codecs[i]->pt);
    else
      line("m=application 9 " + m.protocol + " webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    if (rtp) line("a=rtcp:9 IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + local.ice.ufrag);
    line("a=ice-pwd:" + local.ice.pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + local.fingerprint);
    line(std::string("a=setup:") + setup_name(a.setup));
    if (!am.mid.empty()) line("a=mid:" + am.mid);
    if (!rtp) {
      line("a=sctp-port:5000");
      line("a=max-message-size:262144");
      continue;
    }
    line(std::string("a=") + direction_name(am.direction));
    const LocalTrack* t = am.track ? &local.tracks[*am.track] : nullptr;
    if (t) line("a=msid:" + t->stream_id + " " + t->track_id);
    line("a=rtcp-mux");
    if (am.rtcp_rsize) line("a=rtcp-rsize");
    const Codec& c = *codecs[i];
    line("a=rtpmap:" + c.pt + " " + c.rtpmap);
    if (m.kind == "video") {
      // Retransmission requests and key-frame requests (RFC 4585 §4.2, RFC 5104 §7.1), as far
      // as the offer allows them for this payload type.
      for (const char* fb : {"nack", "nack pli", "ccm fir"}) {
        for (const auto& v : m.values("rtcp-fb")) {
          std::string_view rest;
          if ((starts_with_pt(v, c.pt, rest) || starts_with_pt(v, "*", rest)) && iequals(rest, fb)) {
            line("a=rtcp-fb:" + c.pt + " " + fb);
            break;
          }
        }
      }
      if (!c.fmtp.empty()) line("a=fmtp:" + c.pt + " " + c.fmtp);
      if (am.playout_delay_id) line("a=extmap:" + std::to_string(*am.playout_delay_id) + " " + std::string(kPlayoutDelayUri));
    } else {
      std::string fmtp = t ? t->fmtp : c.fmtp;
      if (!fmtp.empty()) line("a=fmtp:" + c.pt + " " + fmtp);
    }
    if (t) line("a=ssrc:" + std::to_string(t->ssrc) + " cname:" + t->cname);
  }
  a.sdp = std::move(s);
  return a;
}

}  // namespace rtc::sdp
