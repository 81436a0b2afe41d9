// Path services of the run-time library: the running program's file and folder, and the parts
// of a file name. '/' is the only delimiter. Pure string work apart from ExeName; any thread.
#pragma once

#include <string>
#include <string_view>

// Full name of the running program's file, from /proc/self/exe; empty if it cannot be read.
std::string ExeName();

// The folder of the running program's file with a trailing "/", whatever the working folder.
std::string GetAppFolder();

// Everything up to and including the last "/"; empty for a bare name.
std::string ExtractFilePath(std::string_view fileName);

// Everything after the last "/".
std::string ExtractFileName(std::string_view fileName);

// Replaces the extension of the last path component (from its last "." on) by extension, or
// appends extension when that component has no ".". A leading "." counts too: "dir/.hidden"
// becomes "dir/.wav" for ".wav".
std::string ChangeFileExt(std::string_view fileName, std::string_view extension);
