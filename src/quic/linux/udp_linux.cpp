// UDP on Linux: recvmsg with GRO, the destination address and the ECN bits of each datagram;
// sendmsg with GSO, the source address and the ECN bits of a batch. The calls go straight to the
// descriptor: the kernel takes concurrent sends on one socket, Asio's object would not.

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>  // before linux/errqueue.h, which needs struct timespec

#include <linux/errqueue.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "quic/udp.h"

namespace kalondra::quic {

namespace {

// The largest datagram, or run of coalesced datagrams, that one receive can return.
constexpr std::size_t kReceiveBuffer = 65536;
// Receive calls tried past interruptions and the errors of earlier sends (ICMP answers).
constexpr int kReceiveAttempts = 16;

void enable(int fd, int level, int name) {
  const int on = 1;
  ::setsockopt(fd, level, name, &on, sizeof(on));  // a system without the option goes without
}

// The header of one datagram to receive: where its peer's address goes, one buffer, and room for
// control data.
msghdr receive_header(sockaddr_storage& peer, iovec& iov, std::span<char> control) {
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof(peer);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  return msg;
}

}  // namespace

struct UdpSocket::Native {
  bool connected = false;
  bool v6 = false;
  std::atomic<bool> segmentation{true};
  // Receiving happens on one strand only: these two are its own.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBuffer);
  std::vector<Datagram> received;
  bool refused = false;
};

UdpSocket::UdpSocket(boost::asio::ip::udp::socket socket, bool connected, bool learn_destination)
    : socket_(std::move(socket)), native_(std::make_unique<Native>()) {
  native_->connected = connected;
  boost::system::error_code ec;
  native_->v6 = socket_.local_endpoint(ec).protocol() == boost::asio::ip::udp::v6();
  const int fd = socket_.native_handle();
  // Datagrams that arrive together from one sender come up in one receive, split here.
  enable(fd, SOL_UDP, UDP_GRO);
  if (native_->v6) {
    enable(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
    if (!connected) enable(fd, IPPROTO_IPV6, IPV6_RECVERR);
  } else {
    enable(fd, IPPROTO_IP, IP_RECVTOS);
    if (learn_destination) enable(fd, IPPROTO_IP, IP_PKTINFO);
    // "Port unreachable" answers to a listening socket, with the peer they concern
    // (take_refusals).
    if (!connected) enable(fd, IPPROTO_IP, IP_RECVERR);
  }
}

UdpSocket::~UdpSocket() = default;

bool UdpSocket::segments() const { return native_->segmentation.load(std::memory_order_relaxed); }

std::span<const UdpSocket::Datagram> UdpSocket::receive() {
  Native& n = *native_;
  n.received.clear();
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    sockaddr_storage from{};
    iovec iov{n.buffer.data(), n.buffer.size()};
    // Room for the destination, the traffic class and the segment size, with one to spare.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) + 3 * CMSG_SPACE(sizeof(int))>
        control{};
    msghdr msg = receive_header(from, iov, control);
    const ssize_t got = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == ECONNREFUSED) n.refused = true;
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return {};
    }
    Datagram d;
    // Larger than any packet of ours, or from an address that is no IP endpoint: not for us.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || msg.msg_namelen > d.from.capacity()) continue;
    std::memcpy(d.from.data(), &from, msg.msg_namelen);
    d.from.resize(msg.msg_namelen);
    std::size_t segment = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
        d.to = boost::asio::ip::address_v4(bytes);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) {
        d.ecn = static_cast<std::uint8_t>(*CMSG_DATA(cm) & IPTOS_ECN_MASK);
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(cm), sizeof(tclass));
        d.ecn = static_cast<std::uint8_t>(tclass & IPTOS_ECN_MASK);
      } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    // Coalesced datagrams all have `segment` bytes but the last, which may be shorter.
    const auto total = static_cast<std::size_t>(got);
    if (segment == 0 || segment > total) segment = total;
    std::size_t at = 0;
    do {  // an empty datagram is one too
      d.bytes = std::span(n.buffer.data() + at, std::min(segment, total - at));
      n.received.push_back(d);
      at += segment;
    } while (at < total);
    return n.received;
  }
  return {};
}

std::vector<UdpSocket::Endpoint> UdpSocket::take_refusals() {
  Native& n = *native_;
  std::vector<Endpoint> peers;
  const bool refused = std::exchange(n.refused, false);
  if (n.connected) {
    boost::system::error_code ec;
    if (refused) peers.push_back(socket_.remote_endpoint(ec));
    if (ec) peers.clear();
    return peers;
  }
  // The reports queued for a listening socket: each names the address our packet went to.
  for (int i = 0; i < kReceiveAttempts; ++i) {
    sockaddr_storage to{};
    std::array<std::uint8_t, 64> payload{};
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) std::array<char, 512> control{};
    msghdr msg = receive_header(to, iov, control);
    if (::recvmsg(socket_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err err{};
      std::memcpy(&err, CMSG_DATA(cm), sizeof(err));
      const bool unreachable_port =
          (v4 && err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == 3 && err.ee_code == 3) ||
          (v6 && err.ee_origin == SO_EE_ORIGIN_ICMP6 && err.ee_type == 1 && err.ee_code == 4);
      Endpoint peer;
      if (unreachable_port && msg.msg_namelen <= peer.capacity()) {
        std::memcpy(peer.data(), &to, msg.msg_namelen);
        peer.resize(msg.msg_namelen);
        peers.push_back(peer);
      }
    }
  }
  return peers;
}

std::size_t UdpSocket::send(std::span<const std::uint8_t> packets, std::size_t segment,
                            const Route& route) {
  Native& n = *native_;
  const bool segmented = segment > 0 && segment < packets.size();
  if (segmented && !n.segmentation.load(std::memory_order_relaxed)) {
    for (std::size_t at = 0; at < packets.size(); at += segment) {
      const auto part = packets.subspan(at, std::min(segment, packets.size() - at));
      if (send(part, 0, route) < part.size()) return at;  // the rest waits for room
    }
    return packets.size();
  }

  iovec iov{const_cast<std::uint8_t*>(packets.data()), packets.size()};
  msghdr msg{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) +
                                        CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int))>
      control{};
  std::size_t control_len = 0;
  auto add_control = [&](int level, int type, const void* value, std::size_t size) {
    auto* cm = reinterpret_cast<cmsghdr*>(control.data() + control_len);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(cm), value, size);
    control_len += CMSG_SPACE(size);
  };
  if (!n.connected) {
    msg.msg_name = const_cast<void*>(static_cast<const void*>(route.to.data()));
    msg.msg_namelen = static_cast<socklen_t>(route.to.size());
    if (route.from && route.from->is_v4() && !n.v6) {
      in_pktinfo info{};
      const auto bytes = route.from->to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      add_control(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    }
  }
  if (segmented) {
    const auto size = static_cast<std::uint16_t>(segment);
    add_control(SOL_UDP, UDP_SEGMENT, &size, sizeof(size));
  }
  if (route.ecn != 0) {
    const int tos = route.ecn & IPTOS_ECN_MASK;
    if (n.v6)
      add_control(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    else
      add_control(IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  if (control_len > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control_len;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) >= 0) return packets.size();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    if (segmented) {
      // This kernel or interface cannot segment: packets go one by one from now on.
      n.segmentation.store(false, std::memory_order_relaxed);
      return send(packets, segment, route);
    }
    return packets.size();  // lost; QUIC sends again what matters
  }
}

}  // namespace kalondra::quic
