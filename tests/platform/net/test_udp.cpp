/*
 * Checks the parsing of dotted IPv4 text and a datagram exchange between two real sockets on the
 * loopback address.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/net/udp.hpp"

using namespace VekMP::Platform;

TEST(ParseDottedIpv4, AcceptsOnlyLiterals) {
    // The first part lands in the highest byte: 127 becomes 0x7F.
    EXPECT_EQ(parse_dotted_ipv4("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(parse_dotted_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", "", "01234.1.1.1", "1..2.3"})
        EXPECT_FALSE(parse_dotted_ipv4(bad).has_value()) << bad;
}

TEST(UdpSocket, ExchangesDatagramsOnLoopbackWithoutBlocking) {
    UdpSocket a;
    UdpSocket b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    // Port 0 lets the system pick a free port, so the sender has to ask for it through
    // local_endpoint.
    ASSERT_TRUE(b.bind({0x7F000001u, 0}));
    const auto where = b.local_endpoint();
    ASSERT_TRUE(where && where->port != 0);
    char buf[64];
    std::size_t n = 0;
    Ipv4Endpoint from;
    EXPECT_EQ(b.receive_from(buf, sizeof buf, n, from), UdpResult::would_block);
    const std::string text = "{\"type\":\"HELLO\"}";
    ASSERT_EQ(a.send_to(*where, text.data(), text.size()), UdpResult::ok);
    // Receiving does not block, so the test waits for the datagram first.
    ASSERT_TRUE(b.wait_readable(2000));
    ASSERT_EQ(b.receive_from(buf, sizeof buf, n, from), UdpResult::ok);
    EXPECT_EQ(std::string(buf, n), text);
    EXPECT_EQ(from.address, 0x7F000001u);
    EXPECT_EQ(from.port, a.local_endpoint()->port);
    UdpSocket moved = std::move(b);
    EXPECT_FALSE(b.is_open());
    EXPECT_TRUE(moved.is_open());
}
