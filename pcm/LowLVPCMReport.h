// How the engine's threads deal with an error that nobody waits for. Any of its threads.
#pragma once

#include <exception>

#include "Classes.h"

// Errors that end a playback with nobody waiting for them go to stderr.
void ReportToStderr(const std::exception_ptr& error);
// A handler that fails while the engine is already cleaning up must not stop the clean-up.
void RaiseQuietly(const TNotifyEvent& event, TObject* sender);
