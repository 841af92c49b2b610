// References for the idle task pairs' CPU, measured in the same run: as
// many held long polls at the same rate as the pairs keep, with nothing
// behind them (no tasks, no queues).
//
// - Through the stack: each poll is a thread that sends a GET through one
//   HTTP client transport (as the process's client cache gives one to every
//   remote queue) to one of two REST servers (the two queue holders), whose
//   route takes the request on its I/O thread and answers "{}" when a timer
//   of the real clock ends the hold; the thread then pauses and sends again.
// - The floor: the same exchange on bare sockets, one thread with an epoll
//   set on each side, no HTTP library: what the kernel and the loopback cost
//   per round trip on this machine.
//
// Each poll starts at its own offset within one cycle (hold plus pause), so
// that their wake-ups are spread as the pairs' are, not bunched. The figures
// are the whole process's CPU over the window and the answers the servers
// gave in it.
#pragma once

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::bench {

struct HeldPollSettings {
  // Held at once (an idle pair holds two).
  int polls = 1998;
  Duration hold = std::chrono::seconds(5);
  Duration pause = std::chrono::milliseconds(100);
  // Measured after every poll has gone round at least once.
  Duration window = std::chrono::seconds(30);
};

struct HeldPollFigures {
  // Of one core, over the window.
  double cpu_fraction = 0;
  double round_trips_per_s = 0;

  double MicrosPerRoundTrip() const { return round_trips_per_s > 0 ? cpu_fraction * 1e6 / round_trips_per_s : 0; }
};

// Through the HTTP client transport and the REST server.
Result<HeldPollFigures> MeasureTransportPolls(const HeldPollSettings& settings);
// On bare sockets and epoll, one thread each side.
Result<HeldPollFigures> MeasureBarePolls(const HeldPollSettings& settings);

}  // namespace vivodareze::bench
