#pragma once

// Wakes the daemon's main loop from any thread. With nothing to poll the
// loop sleeps until its next deadline (the scheduler's next second, the
// earliest timer); work handed to it from elsewhere (a stop asked for over
// HTTP or MQTT, a timer or a transfer queued over HTTP, a playlist started,
// the output thread gone idle) would otherwise wait for that deadline.
namespace MainLoopWake {

// The descriptor the main loop watches, readable after a Wake. Made on
// first use, close-on-exec, never closed; -1 when it could not be made (the
// loop then keeps to short waits).
int Descriptor() noexcept;

// Any thread: one write, cheap enough for every change worth a pass.
void Wake() noexcept;

// Main loop, when the descriptor is readable: takes the wake-ups so far.
void Drain() noexcept;

} // namespace MainLoopWake
