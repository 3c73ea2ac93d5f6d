// The sanitizer a test program (and the programs built beside it) runs under, for the tests whose measure the
// sanitizer's own memory distorts: its shadow memory is resident and faulted in beside what the code touches
// (AddressSanitizer's also holds freed blocks in a quarantine), so resident sizes and page faults count the
// sanitizer as well as the code.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KTW_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KTW_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KTW_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KTW_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace test_support {

#ifdef KTW_UNDER_ADDRESS_SANITIZER
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#ifdef KTW_UNDER_THREAD_SANITIZER
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace test_support
