#include <gtest/gtest.h>

#include "ice/candidate/candidate_host.hpp"
#include "ice/candidate/candidate_relay.hpp"
#include "ice/candidate/candidate_server_reflexive.hpp"

namespace ice {
namespace {

using candidate_base::unmarshal_candidate;

std::string error_of(std::string_view line) {
  auto r = unmarshal_candidate(line);
  return r.ok() ? "ok: " + r.value()->marshal() : r.error().to_string();
}

TEST(CandidateText, WorkedExamplesRoundTrip) {
  const char* lines[] = {
      "1989470410 1 udp 2130706431 192.0.2.10 54321 typ host",
      "2096026941 1 udp 16777215 203.0.113.5 61000 typ relay raddr 198.51.100.7 rport 50123",
      "3743491611 1 tcp 2124414975 192.0.2.10 9 typ host tcptype passive",
      "7 2 udp 1694498815 2001:db8::5 3478 typ srflx raddr 2001:db8::1 rport 40000",
      "x 1 udp 1862270975 192.0.2.3 5 typ prflx raddr 10.0.0.1 rport 6",
  };
  for (const char* line : lines) {
    auto r = unmarshal_candidate(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error();
    EXPECT_EQ(r.value()->marshal(), line);
  }
}

TEST(CandidateText, WriterComputesFoundationAndPriority) {
  CandidateBaseConfig b;
  b.network = "udp";
  b.address = "192.0.2.10";
  b.port = 54321;
  b.component = 1;
  auto hostc = CandidateHostConfig{b}.new_candidate_host();
  ASSERT_TRUE(hostc.ok());
  EXPECT_EQ(hostc.value()->marshal(), "1989470410 1 udp 2130706431 192.0.2.10 54321 typ host");

  b.network = "tcp";
  b.port = 9;
  auto passive = CandidateHostConfig{b, TcpType::Passive}.new_candidate_host();
  EXPECT_EQ(passive.value()->marshal(), "3743491611 1 tcp 2124414975 192.0.2.10 9 typ host tcptype passive");

  b.network = "udp";
  b.address = "203.0.113.5";
  b.port = 61000;
  auto relay = CandidateRelayConfig{b, "198.51.100.7", 50123}.new_candidate_relay();
  EXPECT_EQ(relay.value()->marshal(),
            "2096026941 1 udp 16777215 203.0.113.5 61000 typ relay raddr 198.51.100.7 rport 50123");

  // set_component changes what is written.
  relay.value()->set_component(2);
  EXPECT_EQ(relay.value()->marshal(),
            "2096026941 2 udp 16777214 203.0.113.5 61000 typ relay raddr 198.51.100.7 rport 50123");
}

TEST(CandidateText, ReaderFields) {
  auto r = unmarshal_candidate("1989470410 1 UDP 2130706431 192.0.2.10 54321 typ host");
  ASSERT_TRUE(r.ok());
  auto& c = *r.value();
  EXPECT_EQ(c.foundation(), "1989470410");
  EXPECT_EQ(c.priority(), 2130706431u);
  EXPECT_EQ(c.network(), "UDP");  // kept as written
  EXPECT_EQ(c.network_type(), NetworkType::Udp4);
  EXPECT_EQ(c.address(), "192.0.2.10");
  EXPECT_EQ(c.port(), 54321);
  EXPECT_EQ(c.component(), 1);
  EXPECT_EQ(c.candidate_type(), CandidateType::Host);
  EXPECT_EQ(c.addr().to_string(), "192.0.2.10:54321");
  EXPECT_EQ(c.id().substr(0, 10), "candidate:");

  // Every read makes a fresh id.
  EXPECT_NE(unmarshal_candidate("1 1 udp 1 192.0.2.1 9 typ host").value()->id(),
            unmarshal_candidate("1 1 udp 1 192.0.2.1 9 typ host").value()->id());
}

TEST(CandidateText, ReaderAcceptsAndIgnores) {
  struct Case {
    const char* line;
    const char* written_back;
  } cases[] = {
      // "typ" can be any word.
      {"1 1 udp 5 192.0.2.1 9 xyz host", "1 1 udp 5 192.0.2.1 9 typ host"},
      // A leading "+" on a number.
      {"1 +1 udp +5 192.0.2.1 +9 typ host", "1 1 udp 5 192.0.2.1 9 typ host"},
      // Any Unicode white space separates, at either end too.
      {"\t 1\u00a01 udp\u30005 192.0.2.1\r\n9 typ host \u2028", "1 1 udp 5 192.0.2.1 9 typ host"},
      // Stored priority 0: computed.
      {"1 1 udp 0 192.0.2.1 9 typ host", "1 1 udp 2130706431 192.0.2.1 9 typ host"},
      // The word after the raddr address is not checked; extensions after a group are ignored.
      {"1 1 udp 5 192.0.2.1 9 typ srflx raddr 10.0.0.1 port 7 generation 0 network-id 1",
       "1 1 udp 5 192.0.2.1 9 typ srflx raddr 10.0.0.1 rport 7"},
      // A host line drops its related address.
      {"1 1 udp 5 192.0.2.1 9 typ host raddr 10.0.0.1 rport 7", "1 1 udp 5 192.0.2.1 9 typ host"},
      // srflx without a group: an empty related address, written back as such.
      {"1 1 udp 5 192.0.2.1 9 typ srflx", "1 1 udp 5 192.0.2.1 9 typ srflx raddr  rport 0"},
      // srflx with tcptype first: the type is dropped and raddr not read.
      {"1 1 tcp 5 192.0.2.1 9 typ srflx tcptype active raddr 10.0.0.1 rport 7",
       "1 1 tcp 5 192.0.2.1 9 typ srflx raddr  rport 0"},
      // Unknown TCP types read as unspecified, not as an error.
      {"1 1 tcp 5 192.0.2.1 9 typ host tcptype Active", "1 1 tcp 5 192.0.2.1 9 typ host"},
      // An unknown ninth token: nothing more is read.
      {"1 1 udp 5 192.0.2.1 9 typ host generation 0", "1 1 udp 5 192.0.2.1 9 typ host"},
      // An mDNS host name stays unresolved.
      {"1 1 udp 5 3f1c6a2e-1111-4a2b-8c3d-0123456789ab.local 9 typ host",
       "1 1 udp 5 3f1c6a2e-1111-4a2b-8c3d-0123456789ab.local 9 typ host"},
      // Largest values.
      {"1 65535 udp 4294967295 192.0.2.1 65535 typ host", "1 65535 udp 4294967295 192.0.2.1 65535 typ host"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), std::string("ok: ") + c.written_back) << c.line;
}

TEST(CandidateText, ReaderRefusals) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "ErrAttributeTooShortIceCandidate (0)"},
      {"   \t ", "ErrAttributeTooShortIceCandidate (0)"},
      {"1 1 udp 5 192.0.2.1 9 typ", "ErrAttributeTooShortIceCandidate (7)"},
      {"1 -1 udp 5 192.0.2.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 + udp 5 192.0.2.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 ++1 udp 5 192.0.2.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 1x udp 5 192.0.2.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 70000 udp 5 192.0.2.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 4294967296 192.0.2.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 5 192.0.2.1 65536 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 5 192.0.2.1 9 typ srflx raddr 10.0.0.1 rport 70000",
       "parse int: number too large to fit in target type"},
      {"1 1 udp 5 192.0.2.1 9 typ srflx raddr 10.0.0.1 rport", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 5 192.0.2.1 9 typ host tcptype", "ErrParseType: incorrect length"},
      {"1 1 udp 5 192.0.2.1 9 typ HOST", "ErrUnknownCandidateType (HOST)"},
      {"1 1 sctp 5 192.0.2.1 9 typ host", "unable to determine networkType"},
      {"1 1 udp 5 not-an-ip 9 typ host", "parse addr: invalid IP address syntax"},
      {"1 1 udp 5 not-an-ip 9 typ relay raddr 1.2.3.4 rport 5", "failed to parse address"},
      // Checks run in order: the component is refused before the candidate type.
      {"1 x udp 5 192.0.2.1 9 typ bogus", "parse int: invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.error) << c.line;

  auto r = unmarshal_candidate("1 1 udp 5 192.0.2.1 9 typ HOST");
  EXPECT_EQ(r.error().kind(), Error::Other);
  EXPECT_EQ(unmarshal_candidate("1 70000 udp 5 192.0.2.1 9 typ host").error().kind(), Error::ParseInt);
}

TEST(CandidateText, ReadRelayHasRelatedAddressAndNoTcpType) {
  auto r = unmarshal_candidate("2096026941 1 udp 16777215 203.0.113.5 61000 typ relay raddr 198.51.100.7 rport 50123");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value()->related_address().has_value());
  EXPECT_EQ(*r.value()->related_address(), (CandidateRelatedAddress{"198.51.100.7", 50123}));
  EXPECT_EQ(r.value()->tcp_type(), TcpType::Unspecified);
  EXPECT_EQ(r.value()->candidate_type(), CandidateType::Relay);
}

TEST(CandidateText, DecimalReader) {
  EXPECT_EQ(candidate_base::parse_u16("+0").value(), 0);
  EXPECT_EQ(candidate_base::parse_u16("0065535").value(), 65535);
  EXPECT_EQ(candidate_base::parse_u16("").error().to_string(), "parse int: cannot parse integer from empty string");
  EXPECT_EQ(candidate_base::parse_u32("99999999999999999999").error().to_string(),
            "parse int: number too large to fit in target type");
  EXPECT_EQ(candidate_base::parse_u32(" 1").error().to_string(), "parse int: invalid digit found in string");
}

}  // namespace
}  // namespace ice
