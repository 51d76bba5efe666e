// Loops that touch every sample go uninstrumented under ThreadSanitizer (checking each load and
// store cost more than all the rest of a streaming test) and declare what they read and write
// once per call instead, so races on their buffers are still caught, at the granularity of the
// whole call. Outside ThreadSanitizer builds all of this is empty.
#pragma once

#include <cstddef>

// Set for files compiled without the sanitizer's instrumentation (src/CMakeLists.txt), or found
// by the compiler in instrumented ones.
#if defined(TQ_TSAN_RANGES) || defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#define TQ_READS(p, n) __tsan_read_range(const_cast<void*>(static_cast<const void*>(p)), (n) * sizeof(*(p)))
#define TQ_WRITES(p, n) __tsan_write_range(const_cast<void*>(static_cast<const void*>(p)), (n) * sizeof(*(p)))
#else
#define TQ_READS(p, n) ((void)0)
#define TQ_WRITES(p, n) ((void)0)
#endif
// A function whose own accesses the sanitizer leaves alone (it declares its ranges itself).
#define TQ_DECLARES_RANGES __attribute__((no_sanitize("thread")))
// Elements from the first to the last of `count` samples `step` apart.
#define TQ_SPAN(count, step) ((count) == 0 ? 0 : ((count)-1) * (step) + 1)
