#pragma once

// Sanitizer builds run the code five to twenty times slower. Tests that decode long real-time
// inputs (whole FT8 or WSPR slots, minutes of audio) use this to pick a shorter input there, so
// that the sanitizer jobs check the same paths within their time.

namespace corvid::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif
#else
inline constexpr bool under_sanitizer = false;
#endif

}  // namespace corvid::testing
