#include "rendezvous/node_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/base64.h"
#include "base/fill.h"
#include "base/net_address.h"
#include "platform/platform.h"
#include "quic/quic.h"
#include "rendezvous/hub.h"
#include "rendezvous/relay.h"

namespace kalondra::rendezvous {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using udp = asio::ip::udp;

// What the streams of one link may hold together, unread, at either end. A relay whose device
// stops reading keeps what its own stream window lets in (a few hundred KB, at most a few MB);
// with a device connection's window, a few dozen such relays would stop every other relay on
// the link. The memory it may take is that of the stalled streams' own windows.
constexpr std::uint64_t kLinkWindow = 1ULL << 30;

// One turn at a time: a channel holding a single token. Waiting for the turn can be cancelled,
// and closing the channel fails every waiter.
using Turn = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds the turn until it goes out of scope.
class TurnHeld {
 public:
  explicit TurnHeld(Turn& turn) : turn_(turn) {}
  ~TurnHeld() { turn_.try_send(boost::system::error_code{}); }
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;

 private:
  Turn& turn_;
};

// A node this one dials: its link (absent or gone until the next dial) and where it was
// reached. Dials toward one node take turns, so concurrent callers share one link.
struct Peer {
  explicit Peer(const asio::any_io_executor& executor) : turn(executor, 1) {
    turn.try_send(boost::system::error_code{});
  }
  Turn turn;
  std::string address;                     // under NodeLinks::Impl::mutex
  std::shared_ptr<quic::Connection> link;  // under NodeLinks::Impl::mutex
};

struct Request {
  std::string node, address, ticket, device;
};

// The first IPv4 address of `address` (a link's socket is IPv4).
Task<Result<udp::endpoint>> resolve(const std::string& address) {
  auto parts = net::parse_host_port(address);
  if (!parts) {
    co_return std::unexpected(
        std::move(parts.error()).context(fill("dirección de nodo no válida: {}", address)));
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                       asio::as_tuple(use_awaitable));
  if (ec) co_return fail(fill("no se pudo resolver {}: {}", address, ec.message()), ErrorKind::Io);
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return fail(fill("sin direcciones IPv4 para {}", address), ErrorKind::Io);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_cluster_key(const std::filesystem::path& path) {
  const std::u8string name8 = path.u8string();
  const std::string name(name8.begin(), name8.end());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fill("no se pudo abrir la clave del clúster {}", name), ErrorKind::Io);
  // A key anyone on the machine can read is a key to the cluster for all of them.
  auto open_to_all = platform::readable_by_others(path);
  if (!open_to_all) {
    return fail(
        fill("no se pudo comprobar la clave del clúster: {}", open_to_all.error().one_line()),
        ErrorKind::Io);
  }
  if (*open_to_all) {
    return fail(fill("la clave del clúster {} la puede leer cualquier usuario del sistema: "
                     "quite ese permiso (chmod o-rwx {}) o désela al servicio como credencial",
                     name, name),
                ErrorKind::InvalidData);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Blanks and line breaks anywhere (base64 tools wrap long lines) and "=" padding at the end
  // are not part of the key.
  std::string key;
  for (char c : text.str()) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') key += c;
  }
  while (!key.empty() && key.back() == '=') key.pop_back();
  auto bytes = base64::decode(key);
  if (!bytes)
    return fail(fill("la clave del clúster {} no es base64", name), ErrorKind::InvalidData);
  if (bytes->size() < quic::kMinSharedSecret)
    return fail(fill("la clave del clúster {} tiene {} bytes; hacen falta al menos {}", name,
                     bytes->size(), quic::kMinSharedSecret),
                ErrorKind::InvalidData);
  return std::move(*bytes);
}

struct NodeLinks::Impl : std::enable_shared_from_this<NodeLinks::Impl> {
  Impl(asio::any_io_executor ex, NodeLinkSettings s, NodeRelayHandler handler)
      : executor(std::move(ex)), settings(std::move(s)), on_relay(std::move(handler)) {}

  Result<> start();
  void shutdown();
  void log(const std::string& line) const {
    if (settings.log) settings.log(line);
  }

  Task<Result<ByteStreamPtr>> open_in_time(std::shared_ptr<const Request> request);
  Task<Result<ByteStreamPtr>> open(std::shared_ptr<const Request> request);
  Task<Result<std::shared_ptr<quic::Connection>>> link_to(std::shared_ptr<Peer> peer,
                                                          const Request& request);

  Task<void> accept_links();
  Task<void> serve_link(std::shared_ptr<quic::Connection> link, std::string address);
  Task<void> serve_stream(ByteStreamPtr stream, std::string address, std::string peer);

  asio::any_io_executor executor;
  NodeLinkSettings settings;
  NodeRelayHandler on_relay;
  std::shared_ptr<quic::Server> server;
  std::atomic<int> tasks{0};

  std::mutex mutex;
  bool closed = false;                                      // under mutex
  std::map<std::string, std::shared_ptr<Peer>> peers;       // by node name, under mutex
  std::size_t links = 0;                                    // accepted, under mutex
  std::unordered_map<std::string, std::size_t> links_from;  // by IP address, under mutex
};

Result<> NodeLinks::Impl::start() {
  if (settings.node.empty()) return fail("el nodo necesita un nombre");
  quic::ServerConfig config;
  config.listen = settings.listen;
  config.idle_timeout = settings.idle_timeout;
  config.keep_alive = settings.keep_alive;
  config.silence_after = settings.silence_after;
  config.silence_limit = settings.silence_limit;
  config.alpn = kNodeAlpn;
  config.shared_key = quic::SharedKey{settings.node, settings.cluster_key};
  config.max_streams = settings.max_streams_per_link;
  config.connection_window = kLinkWindow;
  auto created = quic::Server::create(executor, std::move(config));
  if (!created)
    return with_context(Result<>(std::unexpected(created.error())),
                        fill("escuchando enlaces de nodos en {}", settings.listen));
  server = std::move(*created);
  asio::co_spawn(executor, accept_links(), asio::detached);
  return {};
}

void NodeLinks::Impl::shutdown() {
  std::map<std::string, std::shared_ptr<Peer>> dialled;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    dialled.swap(peers);
  }
  server->close();  // and every link accepted from it
  for (auto& [name, peer] : dialled) {
    std::shared_ptr<quic::Connection> link;
    {
      std::lock_guard lock(mutex);
      link = std::move(peer->link);
    }
    if (link) link->close_now();
    peer->turn.close();
  }
}

std::vector<NodeLinkState> NodeLinks::dialled_links() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<NodeLinkState> out;
  for (const auto& [name, peer] : impl_->peers) {
    out.push_back({name, peer->link && !peer->link->is_closed()});
  }
  return out;
}

std::size_t NodeLinks::accepted_links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links;
}

// --- dialling ---

Task<Result<ByteStreamPtr>> NodeLinks::Impl::open_in_time(std::shared_ptr<const Request> request) {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor, settings.open_timeout);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (open(request) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return fail(fill("abriendo un túnel hacia el nodo {} ({}): tiempo agotado tras {} ms",
                      request->node, request->address, settings.open_timeout.count()),
                 ErrorKind::Timeout);
}

Task<Result<ByteStreamPtr>> NodeLinks::Impl::open(std::shared_ptr<const Request> request) {
  const std::string context =
      fill("abriendo un túnel hacia el nodo {} ({})", request->node, request->address);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mutex);
    if (closed) co_return fail(fill("{}: los enlaces entre nodos están cerrados", context));
    auto& slot = peers[request->node];
    if (!slot) slot = std::make_shared<Peer>(executor);
    peer = slot;
  }
  auto link = co_await link_to(peer, *request);
  if (!link) co_return with_context(Result<ByteStreamPtr>(std::unexpected(link.error())), context);

  auto stream = co_await (*link)->open_stream();
  if (!stream) co_return with_context(std::move(stream), context);
  protocol::Msg first;
  first.type = kNodeRelayType;
  first.id = settings.node;
  first.from_id = request->device;
  first.ticket = request->ticket;
  auto line = protocol::serialize_msg(first);
  if (!line) co_return with_context(Result<ByteStreamPtr>(std::unexpected(line.error())), context);
  line->push_back('\n');
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(line->data()), line->size());
  if (auto written = co_await (*stream)->write_all(bytes); !written) {
    (*stream)->reset();
    co_return with_context(Result<ByteStreamPtr>(std::unexpected(written.error())), context);
  }
  co_return std::move(*stream);
}

Task<Result<std::shared_ptr<quic::Connection>>> NodeLinks::Impl::link_to(std::shared_ptr<Peer> peer,
                                                                         const Request& request) {
  auto [ec] = co_await peer->turn.async_receive(asio::as_tuple(use_awaitable));
  if (ec == asio::experimental::error::channel_closed)
    co_return fail("los enlaces entre nodos están cerrados");
  if (ec) co_return fail("operación cancelada", ErrorKind::Cancelled);
  TurnHeld held(peer->turn);
  {
    std::lock_guard lock(mutex);
    if (closed) co_return fail("los enlaces entre nodos están cerrados");
    if (peer->link && !peer->link->is_closed() && peer->address == request.address)
      co_return peer->link;
  }
  auto endpoint = co_await resolve(request.address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  quic::ClientConfig config;
  config.idle_timeout = settings.idle_timeout;
  config.keep_alive = settings.keep_alive;
  config.silence_after = settings.silence_after;
  config.silence_limit = settings.silence_limit;
  config.alpn = kNodeAlpn;
  config.shared_key = quic::SharedKey{settings.node, settings.cluster_key};
  config.connection_window = kLinkWindow;
  auto link = co_await quic::connect(*endpoint, config);
  if (!link) co_return std::unexpected(link.error());
  std::shared_ptr<quic::Connection> replaced;
  {
    std::lock_guard lock(mutex);
    if (closed) {
      (*link)->close_now();
      co_return fail("los enlaces entre nodos están cerrados");
    }
    // A link to the node's former address still carries its streams; it closes with the last.
    replaced = std::exchange(peer->link, *link);
    peer->address = request.address;
  }
  log(fill("enlace abierto hacia el nodo {} ({})", request.node, request.address));
  co_return std::move(*link);
}

// --- accepting ---

Task<void> NodeLinks::Impl::accept_links() {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  for (;;) {
    auto link = co_await server->accept();
    if (!link) break;
    const std::string address = (*link)->remote_endpoint().address().to_string();
    bool admitted = false;
    {
      std::lock_guard lock(mutex);
      auto& from_here = links_from[address];
      if (!closed && links < settings.max_links && from_here < settings.max_links_per_address) {
        ++links;
        ++from_here;
        admitted = true;
      } else if (from_here == 0) {
        links_from.erase(address);
      }
    }
    if (!admitted) {
      log(fill("enlace de nodo desde {} rechazado: demasiados enlaces", (*link)->remote_address()));
      (*link)->close_now();
      continue;
    }
    asio::co_spawn(executor, serve_link(std::move(*link), address), asio::detached);
  }
}

Task<void> NodeLinks::Impl::serve_link(std::shared_ptr<quic::Connection> link,
                                       std::string address) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  // The name the peer proved with the cluster key; its streams speak for that node only.
  const std::string peer = link->peer_identity();
  for (;;) {
    auto stream = co_await link->accept_stream();
    if (!stream) {
      // A node gone quiet or away is the operator's to know: its relays ended with the link.
      bool closing = false;
      {
        std::lock_guard lock(mutex);
        closing = closed;
      }
      if (!closing)
        log(fill("enlace desde el nodo {} ({}) terminado: {}", peer, address,
                 stream.error().one_line()));
      break;
    }
    // Each stream's task runs on a strand of its own, so its parts never run at once.
    asio::co_spawn(asio::make_strand(executor), serve_stream(std::move(*stream), address, peer),
                   asio::detached);
  }
  std::lock_guard lock(mutex);
  --links;
  if (auto it = links_from.find(address); it != links_from.end() && --it->second == 0)
    links_from.erase(it);
}

Task<void> NodeLinks::Impl::serve_stream(ByteStreamPtr stream, std::string address,
                                         std::string peer) {
  auto self = shared_from_this();
  TaskCount counted(tasks);
  protocol::MsgStream lines(stream);
  auto first = co_await read_first_msg(lines, stream, settings.first_line_timeout);
  if (!first) {
    if (first.error().kind() == ErrorKind::InvalidData) {
      log(fill("flujo de nodo desde {} rechazado: {}", address, first.error().one_line()));
      stream->reset();
    }
    co_return;
  }
  const auto present = [](const std::optional<std::string>& field) {
    return field && !field->empty();
  };
  if (first->type != kNodeRelayType || !present(first->ticket) || !present(first->id) ||
      !present(first->from_id)) {
    log(fill("flujo de nodo desde {} rechazado: se esperaba {} con ticket, id y from_id", address,
             kNodeRelayType));
    stream->reset();
    co_return;
  }
  if (*first->id != peer) {
    log(
        fill("flujo de nodo desde {} rechazado: dice venir del nodo «{}», pero se presentó como "
             "«{}»",
             address, *first->id, peer));
    stream->reset();
    co_return;
  }
  {
    std::lock_guard lock(mutex);
    if (closed) {
      stream->reset();
      co_return;
    }
  }
  auto halves = std::move(lines).into_halves();
  NodeRelay relay{std::move(*first->id), std::move(*first->ticket), std::move(*first->from_id),
                  std::move(halves.reader), std::move(halves.writer)};
  // The handler's task is made outside the co_await: it takes the relay by value.
  Task<void> handled = on_relay(std::move(relay));
  co_await std::move(handled);
}

// --- the public face ---

NodeLinks::NodeLinks(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NodeLinks::~NodeLinks() { impl_->shutdown(); }

Result<std::unique_ptr<NodeLinks>> NodeLinks::create(asio::any_io_executor executor,
                                                     NodeLinkSettings settings,
                                                     NodeRelayHandler on_relay) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(settings), std::move(on_relay));
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<NodeLinks>(new NodeLinks(std::move(impl)));
}

Task<Result<ByteStreamPtr>> NodeLinks::open_relay(const std::string& node,
                                                  const std::string& address,
                                                  std::string_view ticket,
                                                  std::string_view device) {
  auto request = std::make_shared<const Request>(
      Request{node, address, std::string(ticket), std::string(device)});
  return impl_->open_in_time(std::move(request));
}

unsigned short NodeLinks::local_port() const { return impl_->server->local_endpoint().port(); }

Task<void> NodeLinks::close() {
  auto impl = impl_;
  impl->shutdown();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (impl->tasks > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(use_awaitable));
  }
}

int NodeLinks::running_tasks() const { return impl_->tasks; }

}  // namespace kalondra::rendezvous
