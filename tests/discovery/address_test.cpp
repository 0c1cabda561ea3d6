// Ports, targets, local addresses and host texts.
#include <gtest/gtest.h>

#include "discovery/host_text.hpp"
#include "discovery/local_address.hpp"
#include "discovery/ports.hpp"
#include "discovery/targets.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/firewall.hpp"
#include "platform/fake/network_interfaces.hpp"
#include "platform/firewall.hpp"
#include "support/log_capture.hpp"

namespace velto::discovery {
namespace {

// Checks the address and text rules of discovery with tables of inputs and expected results, and
// the port binding with real UDP sockets. The tests of local addresses feed in fake interfaces and
// a fake clock, so their results depend just on values set in the test. Expected lists are
// compared element by element, which makes their order part of what is checked. Address literals
// go through ip(), which takes the parsed value without a check and so needs well-formed text.
Ipv4 ip(const char* text) { return parse_ipv4(text).value(); }

// A desired port below 1024 is raised to 1024, so 80 and 0 give the same list. From there up to
// eight consecutive ports follow, and the list stops at 65535 instead of wrapping: 65533 leaves
// three ports.
TEST(CandidatePorts, TableOfDesiredPorts) {
  struct Case {
    std::uint16_t port;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {80, {1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031}},
      {0, {1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031}},
      {47833, {47833, 47834, 47835, 47836, 47837, 47838, 47839, 47840}},
      {65533, {65533, 65534, 65535}},
      {65535, {65535}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_discovery_ports(c.port), c.expected) << c.port;
}

TEST(BindTransportPort, MovesPastAPortThatIsTaken) {
  auto first = bind_transport_port(0);  // lands on 1024 or later
  ASSERT_TRUE(first.ok()) << first.error();
  // The first socket is still open here, so its port cannot be bound again and the search has to
  // move on.
  auto second = bind_transport_port(first->port);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_GT(second->port, first->port);
  // The search covers 64 ports counted from the wanted one, so the last candidate is 63 above it.
  EXPECT_LE(second->port, first->port + 63);
}

TEST(BindTransportPort, FallsBackToASystemPortWhenAllCandidatesAreTaken) {
  std::vector<BoundPort> held;
  std::uint16_t base = 0;
  // Finds 64 free consecutive ports and holds them, without SO_REUSEADDR.
  for (std::uint16_t start = 40000; start < 60000 && held.size() < 64; start = static_cast<std::uint16_t>(start + 97)) {
    // A run that broke off early is dropped as a whole, because the 64 ports must be consecutive
    // from one start.
    held.clear();
    base = start;
    for (int i = 0; i < 64; ++i) {
      auto socket = bind_udp_socket(static_cast<std::uint16_t>(start + i));
      // Leaves fewer than 64 ports held, which makes the outer loop try again 97 ports further on.
      if (!socket) break;
      // The socket is kept with its port, since the port stays taken only while the socket is
      // open.
      held.push_back(BoundPort{std::move(socket).value(), static_cast<std::uint16_t>(start + i)});
    }
  }
  ASSERT_EQ(held.size(), 64u);
  auto bound = bind_transport_port(base);
  ASSERT_TRUE(bound.ok()) << bound.error();
  // A port outside base to base + 63 shows that the system chose it. The exact number cannot be
  // predicted.
  EXPECT_TRUE(bound->port < base || bound->port >= base + 64) << bound->port;
}

// Eight candidate ports times two broadcast addresses make sixteen targets: the address with its
// last octet set to 255, and 255.255.255.255.
TEST(BroadcastTargets, OneAddressGivesSixteenSortedTargets) {
  auto targets = broadcast_targets(47833, {ip("192.168.1.20")});
  std::vector<std::string> expected;
  for (int p = 47833; p <= 47840; ++p) expected.push_back("192.168.1.255:" + std::to_string(p));
  for (int p = 47833; p <= 47840; ++p) expected.push_back("255.255.255.255:" + std::to_string(p));
  EXPECT_EQ(targets, expected);
}

TEST(BroadcastTargets, AddressesOfOneSubnetShareTheirTargets) {
  auto targets = broadcast_targets(65535, {ip("10.0.0.5"), ip("10.0.0.9"), ip("10.0.1.9")});
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.0.255:65535", "10.0.1.255:65535", "255.255.255.255:65535"}));
}

TEST(HostTargets, TableOfHostTexts) {
  struct Case {
    std::string host;
    std::vector<std::string> expected;
  };
  const std::vector<std::uint16_t> ports = {47833, 47834};
  const std::vector<Case> cases = {
      {"pc:5000", {"pc:5000"}},
      {"Desk / 192.168.1.7", {"192.168.1.7:47833", "192.168.1.7:47834", "Desk:47833", "Desk:47834"}},
      {" / :80 /  ", {":80:47833", ":80:47834"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> targets;
    add_host_targets(targets, c.host, ports);
    EXPECT_EQ(targets, c.expected) << c.host;
  }
}

// The text is split at its last colon, which is why "fe80::1" gives "fe80:" and 1. The port may
// have a plus sign, may be 0 and must fit 16 bits. When the port or the host part is unusable, the
// whole trimmed text is the host and there is no port.
TEST(SplitHostAndPort, TableOfTexts) {
  struct Case {
    std::string text;
    HostAndPort expected;
  };
  const std::vector<Case> cases = {
      {"pc:5000", {"pc", 5000}},
      {"pc:+80", {"pc", 80}},
      {" pc : 0 ", {"pc", 0}},
      {"pc:-1", {"pc:-1", std::nullopt}},
      {"pc:70000", {"pc:70000", std::nullopt}},
      {"pc:", {"pc:", std::nullopt}},
      {":80", {":80", std::nullopt}},
      {"pc:+", {"pc:+", std::nullopt}},
      {"pc:8a", {"pc:8a", std::nullopt}},
      {"fe80::1", {"fe80:", 1}},
      {"  desk  ", {"desk", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_and_port(c.text), c.expected) << c.text;
}

TEST(HostCandidates, SplitsTrimsSortsAndDropsDuplicates) {
  EXPECT_EQ(host_candidates(" Desk / 192.168.1.7 /Desk / "), (std::vector<std::string>{"192.168.1.7", "Desk"}));
  // The first name is the first after sorting, not the first written: digits sort before letters,
  // so the address wins over Desk.
  EXPECT_EQ(first_host_name(" Desk / 192.168.1.7 /Desk / "), "192.168.1.7");
  EXPECT_EQ(first_host_name(" / "), std::nullopt);
  EXPECT_EQ(first_host_name(":80"), ":80");
  EXPECT_EQ(first_host_name_or(std::string("given"), "Desk"), "given");
  // The fallback goes through the same parsing as a host text and loses its port.
  EXPECT_EQ(first_host_name_or(std::nullopt, "Desk:9"), "Desk");
}

TEST(SameIpv4Subnet, TableOfHostTexts) {
  struct Case {
    std::string address, host;
    SubnetMatch expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "Desk / 192.168.1.7", SubnetMatch::yes},
      {"192.168.1.20", "192.168.2.7:5000", SubnetMatch::no},
      {"192.168.1.20", "Desk", SubnetMatch::unknown},
      {"192.168.1.20", "", SubnetMatch::unknown},
      {" 192.168.1.20", "192.168.1.7", SubnetMatch::unknown},
      {"192.168.1.256", "192.168.1.7", SubnetMatch::unknown},
      {"10.0.0.1", "10.0.0.300 / 10.0.0.9", SubnetMatch::yes},
  };
  for (const auto& c : cases) EXPECT_EQ(same_ipv4_subnet(c.address, c.host), c.expected) << c.address << " " << c.host;
}

TEST(TextMatching, IgnoringCaseAndHostSegments) {
  // Blank text matches nothing, not even itself, so two unset names never count as equal.
  EXPECT_FALSE(same_text_ignoring_case("  ", "  "));
  EXPECT_TRUE(same_text_ignoring_case("Studio", "studio "));
  EXPECT_FALSE(same_text_ignoring_case("Studio", "Studi"));
  // Case is ignored for ASCII letters only.
  EXPECT_FALSE(same_text_ignoring_case("Ärger", "ärger"));
  EXPECT_TRUE(host_has_segment("Desk / 10.0.0.5", "10.0.0.5"));
  EXPECT_TRUE(host_has_segment("Desk / 10.0.0.5", " desk"));
  // A segment has to match as a whole; a prefix of an address is not enough.
  EXPECT_FALSE(host_has_segment("Desk / 10.0.0.5", "10.0.0"));
  EXPECT_FALSE(host_has_segment("Desk / 10.0.0.5", " "));
}

TEST(UsableAddresses, FiltersSortsAndAddsTheRouteSource) {
  platform::fake::FakeNetworkInterfaces facts;
  facts.set_interface_addresses({ip("127.0.0.1"), ip("192.168.1.20"), ip("169.254.10.20"), ip("0.0.0.0"),
                                 ip("255.255.255.255"), ip("224.0.0.1"), ip("239.1.1.1"), ip("10.0.0.5"),
                                 ip("192.168.1.20"), ip("240.0.0.1")});
  // This address is on none of the listed interfaces, yet it joins the sorted list and is
  // preferred as the local address.
  facts.set_route_source(ip("172.16.0.2"));
  EXPECT_EQ(list_ipv4_interfaces(facts),
            (std::vector<Ipv4>{ip("10.0.0.5"), ip("172.16.0.2"), ip("192.168.1.20"), ip("240.0.0.1")}));
  EXPECT_EQ(pick_local_address(facts), "172.16.0.2");
  facts.set_route_source(ip("127.0.0.1"));
  // A loopback route source is unusable, so the choice falls to the first address of the sorted
  // list.
  EXPECT_EQ(pick_local_address(facts), "10.0.0.5");
}

TEST(UsableAddresses, OnlyLinkLocalGivesNone) {
  platform::fake::FakeNetworkInterfaces facts;
  facts.set_interface_addresses({ip("169.254.10.20"), ip("127.0.0.1")});
  // The route source passes the same filter as the interface addresses, so it cannot bring a
  // link-local address back in.
  facts.set_route_source(ip("169.254.10.20"));
  EXPECT_TRUE(list_ipv4_interfaces(facts).empty());
  EXPECT_EQ(pick_local_address(facts), std::nullopt);
}

TEST(LocalAddressCache, ReusesAResultForFiveWholeSeconds) {
  platform::fake::FakeNetworkInterfaces facts;
  platform::fake::FakeClock clock;
  LocalAddressCache cache(facts, clock);
  EXPECT_EQ(cache.detect(), std::nullopt);  // none is cached too
  facts.set_route_source(ip("192.0.2.10"));
  clock.advance_ms(4999);
  EXPECT_EQ(cache.detect(), std::nullopt);
  clock.advance_ms(1);
  // Exactly 5000 ms after the first detection the facts are read again. The call at 4999 ms did
  // not extend the cached result, and this one starts a new period that lasts until 10000 ms.
  EXPECT_EQ(cache.detect(), "192.0.2.10");
  facts.set_route_source(ip("192.0.2.11"));
  clock.advance_ms(4999);
  EXPECT_EQ(cache.detect(), "192.0.2.10");
  clock.advance_ms(1);
  EXPECT_EQ(cache.detect(), "192.0.2.11");
}

TEST(DefaultDeviceName, BlankNamesFallBack) {
  EXPECT_EQ(default_device_name(std::string("Studio PC")), "Studio PC");
  // A name of blanks counts as no name at all.
  EXPECT_EQ(default_device_name(std::string("  ")), "This device");
  EXPECT_EQ(default_device_name(std::nullopt), "This device");
}

TEST(LinuxFirewall, LeavesTheRuleToTheUserAndSaysSoOnce) {
  // The capture has to exist before the first call, because the message is logged just once.
  test::LogCapture logs;
  auto& firewall = platform::system_firewall_rule();
  EXPECT_EQ(firewall.replace_inbound_udp_rule("Velto (UDP-In)", "/usr/bin/velto"), platform::FirewallOutcome::left_to_user);
  EXPECT_EQ(firewall.replace_inbound_udp_rule("Velto (UDP-In)", "/usr/bin/velto"), platform::FirewallOutcome::left_to_user);
  int lines = 0;
  for (const auto& line : logs.lines()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.message.rfind("leaving the firewall to the user", 0) == 0) ++lines;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(firewall.executable_path().has_value());
}

}  // namespace
}  // namespace velto::discovery
