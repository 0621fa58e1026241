#pragma once
// The entries beside a path: what a ruleset must allow so that everything but one directory stays
// as open as before, since Landlock only allows and a rule on a directory covers everything beneath
// it. The ancestors themselves stay uncovered: their listing, and their entries made later.

#include <filesystem>
#include <functional>

namespace cairnfield::confine {

// An entry beside the path, opened with O_PATH.
struct PathSibling {
  std::filesystem::path path;
  // Open only while the visit lasts.
  int fd = -1;
  bool isDirectory = false;
};

// Calls `visit` with every entry of `/` except the first component of `dir`, every entry of that
// component except the next, and so on down to the entries of the parent of `dir` except `dir`
// itself, each opened with O_PATH and closed again once `visit` returns, so that a directory of
// any size takes one descriptor at a time. `dir` must be absolute, without symbolic links, "." or
// "..". Symbolic links are left out (what they lead to is covered where it lies); so are an
// ancestor that cannot be listed and an entry that went away meanwhile. What `visit` throws ends
// the walk.
void visitSiblingsAlong(const std::filesystem::path& dir, const std::function<void(const PathSibling&)>& visit);

}  // namespace cairnfield::confine
