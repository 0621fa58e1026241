/*
 * Creates files, writes byte spans in full and closes with the result checked, turning failures
 * into a std::system_error that carries errno and the path. A caller creates, writes as often as
 * needed, then calls closeChecked, because the FileDescriptor destructor also closes but drops the
 * error.
 */
#include "launcher/exclusive_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cairnfield::launcher {

FileDescriptor createExclusive(int directoryFd, std::string_view name, mode_t mode, const std::string& path) {
  // openat needs a terminated string, which a string_view does not promise.
  const std::string fileName(name);
  FileDescriptor file(
      ::openat(directoryFd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) throw std::system_error(errno, std::generic_category(), "open " + path);
  // The mode is exact whatever the umask says.
  if (::fchmod(file.get(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
  return file;
}

void writeAll(int file, std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path);
    }
    // write may take fewer bytes than asked: 60 written of 100 leaves the last 40 for the next
    // round.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void closeChecked(FileDescriptor& file, const std::string& path) {
  if (file.close() != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
}

}  // namespace cairnfield::launcher
