#include "session/viewer_session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "access/access.h"
#include "access/control.h"
#include "base/fill.h"
#include "base/task_group.h"
#include "media/decoder.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "session/input_tasks.h"

namespace kalondra::session {

namespace asio = boost::asio;

namespace {

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::unexpected<Error> undecodable(Error error) {
  return std::unexpected(std::move(error).context("descomprimiendo el fotograma"));
}

}  // namespace

Result<Picture> decode_frame(const media::FrameRecord& frame) {
  auto image = media::decode_jpeg(frame.image);
  if (!image) return undecodable(std::move(image.error()).context("descomprimiendo el JPEG"));
  if (image->width == 0 || image->height == 0)
    return undecodable(Error("el JPEG no trae dimensiones", ErrorKind::InvalidData));
  if (image->width != frame.width || image->height != frame.height) {
    return undecodable(Error(fill("el JPEG mide {}x{} pero la cabecera dice {}x{}", image->width,
                                  image->height, frame.width, frame.height),
                             ErrorKind::InvalidData));
  }
  if (image->components != 3)
    return undecodable(Error("se esperaba RGB del descompresor", ErrorKind::InvalidData));
  return Picture{image->width, image->height, std::move(image->pixels)};
}

std::string frame_file_name(std::uint64_t number) {
  return fill("fotograma-{:04}.jpg", number);
}

std::string statistics_line(std::uint64_t frames, double seconds) {
  const double rate = static_cast<double>(frames) / std::max(seconds, 0.001);
  return fill("{} fotogramas en {} s ({} por segundo)\n", frames, one_decimal(seconds),
              one_decimal(rate));
}

Task<Result<ViewerEnd>> run_viewer_session(protocol::MsgStream stream,
                                           std::shared_ptr<const identity::DeviceIdentity> identity,
                                           std::string host_key, std::string ticket,
                                           std::string password,
                                           std::optional<std::filesystem::path> frames_folder,
                                           std::uint64_t frame_limit,
                                           std::optional<ViewerWindow> window, Console console) {
  auto channel = co_await secure::establish_secure_channel(
      std::move(stream), std::move(identity), std::move(host_key), std::move(ticket),
      secure::Role::Caller);
  if (!channel) {
    co_return std::unexpected(std::move(channel.error()).context("acordando el cifrado de la sesión"));
  }
  if (auto granted = co_await access::request_access(*channel, std::move(password)); !granted) {
    co_return std::unexpected(std::move(granted.error()));
  }
  if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
  console.out("sesión cifrada establecida — esperando pantalla\n");

  if (frames_folder) {
    if (auto made = platform::create_folders(*frames_folder); !made) {
      co_return std::unexpected(std::move(made.error())
                                    .context(fill("creando {}", platform::path_text(*frames_folder))));
    }
  }

  auto [reader, writer] = secure::split(std::move(*channel));
  std::optional<secure::SecureWriter> idle_writer;  // without input it only closes at the end
  if (window && window->input) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   input_sender(std::move(writer), std::move(*window->input)), asio::detached);
  } else {
    idle_writer.emplace(std::move(writer));
  }

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t shown = 0;
  ViewerEnd end;
  for (;;) {
    auto plain = co_await secure::receive_record(reader);
    if (co_await stop_requested()) co_return std::unexpected(cancelled_error());
    if (!plain) {
      if (shown == 0) {
        co_return std::unexpected(std::move(plain.error()).context("recibiendo el primer fotograma"));
      }
      end.reason = plain.error().one_line();
      console.out(fill("la sesión terminó: {}\n", end.reason));
      break;
    }
    auto record = media::parse_record(*plain);
    if (!record) co_return std::unexpected(std::move(record.error()).context("leyendo el fotograma"));

    if (const auto* control_record = std::get_if<media::ControlRecord>(&*record)) {
      auto control = access::decode_control(control_record->payload);
      if (!control) continue;  // unreadable: skipped, as are late access messages
      if (const auto* refusal = std::get_if<access::SessionError>(&*control)) {
        console.out("el otro equipo no puede compartir su pantalla:\n");
        console.out(fill("  {}\n", refusal->reason));
        end.reason = fill("el otro equipo no puede compartir su pantalla: {}", refusal->reason);
        break;
      }
      continue;
    }

    const auto& frame = std::get<media::FrameRecord>(*record);
    auto picture = decode_frame(frame);
    if (!picture) co_return std::unexpected(std::move(picture.error()));
    ++shown;
    if (shown == 1) console.out(fill("primer fotograma: {}x{}\n", picture->width, picture->height));

    if (window) {
      window->put_frame(std::move(*picture));
      if (!window->wake_new_frame()) break;
    }
    if (frames_folder) {
      const auto path = *frames_folder / frame_file_name(shown);
      const std::string_view bytes(reinterpret_cast<const char*>(frame.image.data()),
                                   frame.image.size());
      if (auto saved = platform::write_file(path, bytes); !saved) {
        co_return std::unexpected(
            std::move(saved.error()).context(fill("guardando {}", platform::path_text(path))));
      }
    }
    if (frame_limit != 0 && shown >= frame_limit) break;
  }

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  console.out(statistics_line(shown, elapsed.count()));
  if (frames_folder) console.out(fill("guardados en {}\n", platform::path_text(*frames_folder)));
  co_return end;
}

}  // namespace kalondra::session
