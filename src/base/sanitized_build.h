// DVRCORE_SANITIZED is defined in AddressSanitizer and ThreadSanitizer builds:
// their runtimes keep their own crash reports and intercept thread creation.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVRCORE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVRCORE_SANITIZED 1
#endif
#endif
