// The class library's exception family: every failure the system does not check itself.
// Thread-neutral; any thread may raise or catch these.
#pragma once

#include <exception>
#include <string>

// Base of every error the system raises; the message is its only content.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// A failed file operation; ErrorCode is the Windows-style code that picked the message.
class EInOutError : public Exception {
public:
  EInOutError(int errorCode, std::string message)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

class EOutOfMemory : public Exception {
public:
  using Exception::Exception;
};

// A text that does not convert to a number.
class EConvertError : public Exception {
public:
  using Exception::Exception;
};
