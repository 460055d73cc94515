#pragma once

namespace vondrik {

// Seconds since the Unix epoch: whole seconds plus nanoseconds / 1e9, computed in that order
// so every component agrees on the same float for the same instant.
double now_ts();

}  // namespace vondrik
