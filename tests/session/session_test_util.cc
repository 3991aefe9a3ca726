/*
 * Changes process-wide state for a limited scope and builds LDAP responses by hand, so tests need
 * no server for them. The scoped classes save the old state when constructed and put it back when
 * destroyed, so nested objects must end in reverse order. Result bytes are encoded first, then
 * wrapped in a message, and the finished chain is freed message by message.
 */
#include "tests/session/session_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lber.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"

namespace quarn::test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_ = old != nullptr;
  // Copied before the variable changes, since setenv or unsetenv can invalidate the pointer from
  // getenv.
  if (had_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

StderrCapture::StderrCapture() {
  // Text buffered earlier goes to the real stream, not into the capture.
  std::fflush(stderr);
  file_ = std::tmpfile();
  saved_fd_ = dup(STDERR_FILENO);
  dup2(fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Must come before the descriptor is switched back, or buffered text would reach the real
  // stream.
  std::fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  std::fclose(file_);
}

std::string StderrCapture::Text() {
  std::fflush(stderr);
  std::string out;
  // The redirected descriptor shares its offset with file_. Reading on to the end leaves the
  // offset there, so later output is appended.
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  return out;
}

// Returns the new message, not the head of the chain, so the caller must keep the first one.
// `prev` may be any member, as the walk goes on to the end.
LDAPMessage* MakeMessage(int type, const std::vector<uint8_t>& bytes, LDAPMessage* prev) {
  auto* msg = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  msg->msg_id = 1;
  msg->msg_type = type;
  berval bv;
  bv.bv_len = bytes.size();
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  msg->msg_ber = ber_init(&bv);
  if (prev != nullptr) {
    LDAPMessage* last = prev;
    while (last->msg_chain != nullptr) last = last->msg_chain;
    last->msg_chain = msg;
  }
  return msg;
}

void FreeMessages(LDAPMessage* chain) {
  while (chain != nullptr) {
    LDAPMessage* next = chain->msg_chain;
    // Unlinked first, so that each call releases a single message; the next one was read
    // beforehand.
    chain->msg_chain = nullptr;
    ldap_msgfree(chain);
    chain = next;
  }
}

namespace {
// Appends a BER octet string with a one-byte length, which limits the text to 127 bytes.
void PutString(std::vector<uint8_t>* out, const std::string& s) {
  out->push_back(0x04);
  out->push_back(static_cast<uint8_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}
}  // namespace

// The code and the total length take one byte each, so the body must stay within 127 bytes.
// Matched "a" and error "b" give a body of 3 + 3 + 3 = 9 bytes and a result of 11.
std::vector<uint8_t> ResultBytes(uint8_t tag, int code, const std::string& matched,
                                 const std::string& error) {
  std::vector<uint8_t> body = {0x0a, 0x01, static_cast<uint8_t>(code)};
  PutString(&body, matched);
  PutString(&body, error);
  std::vector<uint8_t> out = {tag, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace quarn::test
