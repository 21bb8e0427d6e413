// SPDX-License-Identifier: Apache-2.0
// The agent's loop: one cycle per tick until a stop request.
#pragma once

#include <functional>

#include "agent/ticker.h"

namespace agent {

// Waits for a tick or a stop request on `stopFd`, runs `cycle` once per tick
// (however many expirations it carries), and returns once a stop request is
// taken. A running cycle always completes; a stop request that is pending
// together with a tick ends the loop at once. The request is consumed (read
// from `stopFd`, which may be a signalfd, an eventfd or a pipe's read end;
// -1 means no stop source, and the loop then never ends).
void runLoop(Ticker& ticker, int stopFd, const std::function<void()>& cycle);

}  // namespace agent
