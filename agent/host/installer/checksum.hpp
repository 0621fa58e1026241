#pragma once
// The published checksums of release archives: looking up an archive's digest in the list beside
// it, hashing a downloaded file, and comparing the two.

#include "agent/host/installer/checksum_list.hpp"
#include "agent/host/installer/installer.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cairnfield::installer {

// Downloads the checksum list at `checksumUrl` and returns the digest it gives for `asset`.
// Fails with "failed to download checksums from <url>: <status> <statusText>" for a refused
// request and "no checksum found for <asset> in <url>" when the list does not name the asset.
boost::asio::awaitable<std::string> lookupChecksum(std::string checksumUrl, std::string asset);

// The digest of the file's bytes under `algorithm` ("sha256" or "sha512") in lowercase
// hexadecimal. Reads the file piece by piece and lets the event loop run in between.
boost::asio::awaitable<std::string> hashFile(std::string algorithm, std::filesystem::path path);

// Checks the downloaded archive at `archivePath` against the digest listed for the request's
// asset; fails with "checksum mismatch for <asset>: expected <expected> but computed
// <computed>" when they differ.
boost::asio::awaitable<void> verifyChecksum(InstallRequest request, std::filesystem::path archivePath);

}  // namespace cairnfield::installer
