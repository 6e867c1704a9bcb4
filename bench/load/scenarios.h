#pragma once
// One function per family of scenarios; each prints its figures and returns the exit status.

#include "common.h"

namespace kalondra::load {

// initials, garbage, connections: floods at the QUIC door while a legitimate client probes.
int run_flood(const Options& o);
// devices: many devices registered at once, held idle, then closed; the server's memory.
int run_devices(const Options& o);
// lookups: look-ups as fast as the server answers them, against its limits or with them raised.
int run_lookups(const Options& o);
// lockout: strangers flood a device with connect requests; does its viewer still get through?
int run_lockout(const Options& o);

}  // namespace kalondra::load
