// The crash report: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT a handler
// on the thread's alternate stack writes the signal and where it came from,
// which thread crashed, the plug-in and entry point it was inside, code that
// is no longer mapped, the plug-ins unloaded last and a backtrace of module +
// offset, to standard error and to the crash file (saying on standard error
// when the file cannot be written); then the signal takes its default action,
// so the exit status and the core dump stay what they were. The next start
// logs the report once at level 100.
#pragma once

namespace tl::core {

// Beside "core.xml" in the working directory; replaced by each crash.
inline constexpr char kCrashFileName[] = "dvrcore.crash";
// The report once it has been logged.
inline constexpr char kReportedCrashFileName[] = "dvrcore.crash.reported";

// Whether this build installs the handler: sanitizer builds keep their own reports.
bool crashHandlerAvailable();

// Main thread, once, before any other thread: installs the handler and gives
// the main thread its alternate stack. Does nothing in a sanitizer build.
void installCrashHandler();

// Main thread, at start: a report the previous run left is marked as
// reported (renamed to kReportedCrashFileName, else removed, else emptied)
// and then logged at level 100. One that cannot be marked is named on
// standard error and not logged: no crash is ever logged twice.
void reportPreviousCrash();

}  // namespace tl::core
