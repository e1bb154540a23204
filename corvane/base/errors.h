// The error kinds shared by every subsystem. Each carries one message text.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// A required key or entry is absent.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside what is accepted (a text that is no enumeration value...).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument or stored value of the wrong kind.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that was asked for does not exist.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AWS refused access; the message names what was refused.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write operation, or a write-capable presigned URL, was asked of a
// read-only session. Nothing was sent.
class SafetyViolationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pricing snapshot is missing or malformed.
class PricingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
