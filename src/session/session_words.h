#pragma once
// How the end of a session is told to the people at either end: the usual ways a session ends,
// recognised in the error that ended it, each with one Spanish phrase a user understands. The
// error itself (with the transport's own words) goes to the console; the window shows the
// phrase. Also the host's console lines at the start and the end of a session it streams.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kalondra::session {

enum class SessionEnd {
  PeerClosed,        // the other device closed its end
  StoppedHere,       // this device ended it (its own stream reset)
  StoppedSharing,    // the host's user stopped sharing
  NetworkLost,       // nothing came back over the network any more
  ServerClosed,      // the connection to the rendezvous server closed (the server stopped)
  IdleTimeout,       // the connection idled past its limit
  PasswordRefused,   // the password was not the right one
  PasswordLate,      // the viewer did not give the password in time
  CannotShare,       // the host cannot share its screen
  IdentityMismatch,  // the other device's identity could not be confirmed
  ScreenEnded,       // the shared screen stopped giving pictures
  Other,
};

// The usual end that `error` reports, from its kind and its messages.
SessionEnd classify_end(const Error& error);

// One phrase, starting in lower case and without a final stop ("el otro equipo cerró la
// sesión"), to follow a colon or to stand as a sentence with `as_sentence`.
std::string end_words(SessionEnd end);

// The phrase with its first letter in upper case.
std::string as_sentence(std::string phrase);

// Whether the end deserves the error colour: every end but the ordinary ones (the other device
// or this one closing, or the host's user stopping).
bool end_is_trouble(SessionEnd end);

// "14:03": the local time of day, hours and minutes.
std::string clock_text(std::chrono::system_clock::time_point at);

// The host's line when a session starts streaming, line feed included: "sesión con {} desde las
// {} (puede controlar)", or "(solo mira)" when the viewer's input is not applied.
std::string session_started_line(std::string_view viewer, std::string_view since, bool may_control);

// The host's line when a session it streamed has ended: "sesión con {} terminada a las {} ({})".
std::string session_ended_line(std::string_view viewer, std::string_view at, std::string_view why);

}  // namespace kalondra::session
