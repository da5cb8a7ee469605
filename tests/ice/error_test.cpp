#include "ice/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ice {
namespace {

TEST(IceError, FixedTextsAndDebugForms) {
  struct Case {
    ErrorKind kind;
    const char* text;
    const char* name;
  } cases[] = {
      {Error::ErrUnknownType, "Unknown type", "ErrUnknownType"},
      {Error::ErrClosed, "the agent is closed", "ErrClosed"},
      {Error::ErrPort, "invalid port number", "ErrPort"},
      {Error::ErrInvalidMulticastDnshostName,
       "invalid mDNS HostName, must end with .local and can only contain a single '.'", "ErrInvalidMulticastDnshostName"},
      {Error::ErrIceWriteStunMessage, "the ICE conn can't write STUN messages", "ErrIceWriteStunMessage"},
      {Error::ErrUrlParse, "relative URL without a base", "ErrUrlParse"},
      {Error::ErrCandidateIpNotFound, "Candidate IP could not be found", "ErrCandidateIpNotFound"},
      {Error::ErrWriting, "error writing to", "ErrWriting"},
      {Error::ErrDetermineNetworkType, "unable to determine networkType", "ErrDetermineNetworkType"},
  };
  for (const auto& c : cases) {
    Error e(c.kind);
    EXPECT_EQ(e.to_string(), c.text) << c.name;
    EXPECT_EQ(e.debug(), c.name);
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_FALSE(e.has_source());
  }
}

// Every variant has a distinct name and, up to the carrying ones, a non-empty text; the order is
// the catalogue's (the numeric values are stable).
TEST(IceError, CatalogueIsComplete) {
  EXPECT_EQ(int(ErrorKind::ErrCandidateIpNotFound), 55);
  EXPECT_EQ(int(ErrorKind::Other), 64);
  std::set<std::string_view> names;
  for (int k = 0; k <= 64; ++k) {
    auto kind = ErrorKind(k);
    EXPECT_TRUE(names.insert(error_kind_name(kind)).second) << k;
    if (k < 56) {
      EXPECT_FALSE(Error(kind).to_string().empty()) << error_kind_name(kind);
    }
  }
}

TEST(IceError, CarriedErrorsPrintTheirOwnText) {
  Error overflow(ParseIntError{ParseIntError::Kind::PosOverflow});
  EXPECT_EQ(overflow.kind(), Error::ParseInt);
  EXPECT_EQ(overflow.to_string(), "parse int: number too large to fit in target type");
  EXPECT_EQ(overflow.debug(), "ParseInt(ParseIntError { kind: PosOverflow })");
  ASSERT_NE(overflow.source_as<ParseIntError>(), nullptr);
  EXPECT_EQ(overflow.source_as<ParseIntError>()->kind, ParseIntError::Kind::PosOverflow);

  EXPECT_EQ(Error(ParseIntError{ParseIntError::Kind::Empty}).to_string(),
            "parse int: cannot parse integer from empty string");
  EXPECT_EQ(Error(ParseIntError{ParseIntError::Kind::InvalidDigit}).to_string(),
            "parse int: invalid digit found in string");
  EXPECT_EQ(Error(AddrParseError{}).to_string(), "parse addr: invalid IP address syntax");

  Error io(IoError(std::make_error_code(std::errc::connection_refused), "connection refused"));
  EXPECT_EQ(io.kind(), Error::Io);
  EXPECT_EQ(io.to_string(), "io error: connection refused");

  // The other text: exactly itself, no prefix.
  Error other = Error::other("ErrUnknownCandidateType (xyz)");
  EXPECT_EQ(other.to_string(), "ErrUnknownCandidateType (xyz)");
  EXPECT_EQ(other.debug(), "Other(\"ErrUnknownCandidateType (xyz)\")");
  EXPECT_FALSE(other.has_source());

  Error util(net::Error::io(net::IoKind::ConnectionReset, "Connection reset by peer"));
  EXPECT_EQ(util.kind(), Error::Util);
  EXPECT_EQ(util.to_string(), "Connection reset by peer");
  EXPECT_EQ(util.debug(), "Util(Io { kind: ConnectionReset, text: \"Connection reset by peer\" })");
  EXPECT_EQ(Error(net::Error("buffer: closed")).debug(), "Util(General(\"buffer: closed\"))");

  Error turn = Error::turn("turn: client closed");
  EXPECT_EQ(turn.kind(), Error::Turn);
  EXPECT_EQ(turn.to_string(), "turn: client closed");
  ASSERT_NE(turn.source_as<std::string>(), nullptr);
  EXPECT_EQ(Error::stun("integrity check failed").debug(), "Stun(\"integrity check failed\")");
  EXPECT_EQ(Error::mdns(net::Error("mdns: closed")).kind(), Error::Mdns);
}

TEST(IceError, SameTextDifferentVariants) {
  Error port(Error::ErrPort);
  Error parser(UrlParseError{UrlParseError::Kind::InvalidPort});
  EXPECT_EQ(port.to_string(), parser.to_string());
  EXPECT_EQ(parser.kind(), Error::ParseUrl);
  EXPECT_FALSE(port == parser);
  EXPECT_TRUE(port == Error::ErrPort);
  EXPECT_EQ(parser.debug(), "ParseUrl(InvalidPort)");
}

}  // namespace
}  // namespace ice
