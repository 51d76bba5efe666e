// Helpers of namespace tq and the global band lookups.
#pragma once

#include <cstdint>
#include <cstddef>

// ==== planning helpers and band tables (tq_lib.cpp) ====
// (section owned by the foundation work)

// ==== windows, sample unpacking, trigger search, binary event (tq_lib_signal.cpp) ====
// (section owned by the signal-processing work)
