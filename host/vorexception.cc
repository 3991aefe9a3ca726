// Exceptions of the host stand-in.
#include <string>

#include "vorhost.h"

namespace {

// Carries a source position, a code and a message from a failure to its handler, with derived
// directory and ASN.1 exceptions that add only a type to catch by.
VORString describe(const VORString& message, int code) {
  return VORString(message.str() + " (code " + std::to_string(code) + ")");
}

}  // namespace

// The text for what() is composed here, because what() is noexcept and should not build strings. A
// message "bad name" with code 5 reads "bad name (code 5)". describe takes the parameters, not the
// members, so member order does not matter.
VORException::VORException(const char* file, int line, int code, const VORString& message)
    : m_file(file),
      m_line(line),
      m_code(code),
      m_message(message),
      m_what(describe(message, code)) {}
VORException::VORException(const VORException& other) = default;
VORException& VORException::operator=(const VORException& other) = default;
VORException::~VORException() = default;

int VORException::getError() const { return m_code; }
const char* VORException::getFile() const { return m_file.c_str(); }
int VORException::getLine() const { return m_line; }
const VORString& VORException::getMessage() const { return m_message; }
// The pointer belongs to the exception and ends with it.
const char* VORException::what() const noexcept { return m_what.c_str(); }

VORDIRException::VORDIRException(const char* file, int line, int code, const VORString& message)
    : VORException(file, line, code, message) {}
VORDIRException::VORDIRException(const VORDIRException& other) = default;
VORDIRException& VORDIRException::operator=(const VORDIRException& other) = default;
VORDIRException::~VORDIRException() = default;

VORASNException::VORASNException(const char* file, int line, int code, const VORString& message)
    : VORException(file, line, code, message) {}
VORASNException::VORASNException(const VORASNException& other) = default;
VORASNException& VORASNException::operator=(const VORASNException& other) = default;
VORASNException::~VORASNException() = default;
