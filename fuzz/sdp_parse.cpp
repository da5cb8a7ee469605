// Offers come from the phone through the backend. Reading one must never crash, and any offer we
// answer must get an answer that reads back with one media section per offered one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.hpp"
#include "rtc/sdp_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = rtc::sdp::parse(text);
  if (!offer) return 0;
  (void)rtc::sdp::ice_credentials(*offer);
  (void)rtc::sdp::ice_lite(*offer);
  (void)rtc::sdp::fingerprint(*offer);
  (void)rtc::sdp::setup(*offer);
  (void)rtc::sdp::bundle_group(*offer);
  (void)rtc::sdp::candidates(*offer);

  rtc::sdp::LocalParameters local;
  local.ice = {"LoCa", "localpasswordlocalpassword"};
  local.fingerprint = "sha-256 AA:BB";
  local.tracks.push_back({"video/H264", 0, 0, "", "tela", "tarvonic", 1, "c"});
  local.tracks.push_back({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", "som", "tarvonic-som", 2, "c"});
  auto answer = rtc::sdp::build_answer(*offer, local);
  if (!answer) return 0;
  auto again = rtc::sdp::parse(answer->sdp);
  if (!again || again->media.size() != offer->media.size()) std::abort();
  return 0;
}
