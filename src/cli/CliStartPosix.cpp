// Start of the command line on POSIX: the arguments and the output are the locale's bytes,
// UTF-8 on any current system, and pass as they are.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/CliStart.h"

bool cm::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// Reads up to the first line end or the end; false on a read error.
bool ReadLine(int fd, std::string* out) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || c == '\n') break;
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

}  // namespace

std::optional<std::string> cm::ReadSecretFromTerminal(const std::string& prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios old{};
  const bool quiet = ::tcgetattr(tty, &old) == 0;
  if (quiet) {
    termios noEcho = old;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    noEcho.c_lflag |= ECHONL;
    (void)::tcsetattr(tty, TCSAFLUSH, &noEcho);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string secret;
  const bool read = ReadLine(tty, &secret);
  if (quiet) (void)::tcsetattr(tty, TCSAFLUSH, &old);
  ::close(tty);
  if (!read) return std::nullopt;
  return secret;
}

std::optional<std::string> cm::ReadSecretFromDescriptor(int fd) {
  std::string secret;
  if (!ReadLine(fd, &secret)) return std::nullopt;
  return secret;
}

int main(int argc, char** argv) { return cm::CliMain(argc, argv); }
