#pragma once
// Holding the devices this end has met to the keys they had (identity/pins.h). The rendezvous
// server announces the other end's identity key for every session; a server that lies about it
// can sit in the middle of a session. What a device remembers from an earlier session catches
// such a server the next time:
//
// - A viewer remembers each host it has had a session with, by ID: its key, and whether it
//   proved the password without the password travelling ("cpace"). A later session to that ID
//   whose announced key differs, or that no longer offers that proof, is refused before
//   anything is sent to the other end.
// - A host remembers each viewer it let in. A known viewer's ID with another key is let in as
//   before (the password decides) but noted on the console, since anyone can ask to connect.
//
// A new device, or the first session after its line was deleted from the file, is trusted on
// first use; the verification code both ends show covers that first session.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/pins.h"

namespace kalondra::session {

// The two files beside the identity file at `identity_path`.
struct KnownPeers {
  std::shared_ptr<identity::PinFile> hosts;    // devices this end has viewed
  std::shared_ptr<identity::PinFile> viewers;  // viewers this end has let in
};
KnownPeers known_peers_beside(const std::filesystem::path& identity_path);

// Viewer, before anything is sent: refuses a host `id` whose announced key `key` (base64, as the
// server sent it) is not the remembered one, or that proved the password without sending it last
// time and does not offer that now (`password_bound` false). An unknown ID passes. A key that is
// not a key at all passes too: the handshake refuses it with its own words.
Result<> check_known_host(const identity::PinFile& hosts, std::string_view id, std::string_view key,
                          bool password_bound);

// Viewer, once the host accepted the password: remembers the host's key and how it checked the
// password.
Result<> remember_host(identity::PinFile& hosts, std::string_view id, std::string_view key,
                       bool password_bound);

// Host, once the viewer is in: remembers the viewer's key. Returns the console's warning line
// (line feed included) when a known viewer's ID came with another key, or nothing.
Result<std::string> note_viewer(identity::PinFile& viewers, std::string_view id,
                                std::string_view key);

}  // namespace kalondra::session
