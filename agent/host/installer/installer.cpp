/*
 * Runs one install at a time per binary path and turns a release archive into an installed
 * program. installBinary queues install on the runner, and install looks for the binary only once
 * its turn has come, so a request that waited finds the result of the one before it. Otherwise it
 * downloads, verifies, unpacks into a staging directory and moves the result into place, in that
 * order.
 */
#include "agent/host/installer/installer.hpp"

#include "agent/base/files.hpp"
#include "agent/host/installer/archive_extract.hpp"
#include "agent/host/installer/checksum.hpp"
#include "agent/host/installer/download_file.hpp"
#include "agent/host/installer/unpack_staging.hpp"

#include <exception>
#include <utility>

namespace cairnfield::installer {
namespace asio = boost::asio;
namespace fs = std::filesystem;

Installer::Installer(asio::any_io_executor executor, log::Logger logger)
    : runner_(std::move(executor)), logger_(std::move(logger)) {}

asio::awaitable<fs::path> Installer::installBinary(InstallRequest request) {
  // Taken before the request is moved into the task below, which would leave the path empty.
  std::string key = request.binaryPath.string();
  auto task = [this, request = std::move(request)]() { return install(request); };
  co_return co_await runner_.run(std::move(key), std::move(task));
}

asio::awaitable<fs::path> Installer::install(InstallRequest request) {
  const fs::path installDir = files::resolvePath(request.installDir);
  const fs::path binaryPath = files::resolvePath(request.binaryPath);
  files::ensureDir(installDir);
  if (files::fileExists(binaryPath)) {
    logger_.debug(request.label + " already exists at " + request.binaryPath.string());
    co_return request.binaryPath;
  }
  try {
    logger_.info("downloading " + request.archiveUrl);
    const fs::path archivePath = installDir / request.asset;
    ProgressLines progress(request.asset);
    const log::Logger logger = logger_;
    // Holds progress by reference, which works because both live in this coroutine's frame until
    // the download has finished.
    auto report = [&progress, logger](std::uint64_t received, std::optional<std::uint64_t> total) {
      if (auto line = progress.next(received, total)) logger.info(*line);
    };
    co_await downloadFile(request.archiveUrl, archivePath, report);

    logger_.info("verifying " + request.asset + " checksum");
    co_await verifyChecksum(request, archivePath);

    logger_.info("extracting " + request.asset);
    {
      // The binary's presence marks the install: it only appears once the whole archive is
      // unpacked, executable, and everything else is in place.
      StagingDir staging(installDir);
      co_await extractArchive(archivePath, staging.path());
      const fs::path relative = binaryPath.lexically_relative(installDir);
      // For /s/tool, a binary at /s/tool/bin/tool gives "bin/tool" and is inside, while
      // /s/bin/tool gives "../bin/tool" and is not.
      const bool inside = !relative.empty() && *relative.begin() != "..";
      const fs::path last = inside ? staging.path() / relative : staging.path();
      if (inside) makeExecutable(last, staging.path());
      moveIntoPlace(staging.path(), installDir, last);
      if (!inside) fs::permissions(binaryPath, fs::perms(0755), fs::perm_options::replace);
    }
    // Reached only on success; after a failed check or extraction the archive stays.
    fs::remove(archivePath);
    logger_.success(request.label + " installed at " + request.binaryPath.string());
    co_return request.binaryPath;
  } catch (...) {
    logger_.error(request.label + " install failed", std::current_exception());
    throw;
  }
}

}  // namespace cairnfield::installer
