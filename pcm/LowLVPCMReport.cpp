/*
 * Rethrows a stored exception to reach its text and prints it to stderr, so that it goes no
 * further.
 */
#include "LowLVPCMReport.h"

#include <cstdio>

void ReportToStderr(const std::exception_ptr& error) {
  try {
    // The pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LowLVPCM: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "LowLVPCM: unknown error\n");
  }
}

void RaiseQuietly(const TNotifyEvent& event, TObject* sender) {
  if (!Assigned(event)) return;
  try {
    event(sender);
  } catch (...) {
    ReportToStderr(std::current_exception());
  }
}
