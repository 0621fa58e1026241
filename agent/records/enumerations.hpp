#pragma once
// The enumerations of the service records, with the exact texts that travel in JSON.

#include "agent/records/validation.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace cairnfield::records {

// The code host of a Git connection.
enum class GitProvider { github, gitlab };

// The state of a Git connection at the service.
enum class GitConnectionStatus { active, revoked, suspended };

// The state of a registered machine.
enum class AgentStatus { active, revoked };

// A framework the service's detection recognises.
enum class Framework { angular, astro, gatsby, nextJs, node, nuxt, remix, svelte, vite };

// The kind of account a Git connection belongs to.
enum class GitAccountType { organization, user };

// Who may see a repository.
enum class RepoVisibility { private_, public_ };

// An entry of a repository tree.
enum class RepoTreeEntryType { file, directory };

template <>
struct EnumerationTexts<GitProvider> {
  static constexpr std::array<std::pair<GitProvider, std::string_view>, 2> entries{{
      {GitProvider::github, "github"},
      {GitProvider::gitlab, "gitlab"},
  }};
};

template <>
struct EnumerationTexts<GitConnectionStatus> {
  static constexpr std::array<std::pair<GitConnectionStatus, std::string_view>, 3> entries{{
      {GitConnectionStatus::active, "active"},
      {GitConnectionStatus::revoked, "revoked"},
      {GitConnectionStatus::suspended, "suspended"},
  }};
};

template <>
struct EnumerationTexts<AgentStatus> {
  static constexpr std::array<std::pair<AgentStatus, std::string_view>, 2> entries{{
      {AgentStatus::active, "active"},
      {AgentStatus::revoked, "revoked"},
  }};
};

template <>
struct EnumerationTexts<Framework> {
  static constexpr std::array<std::pair<Framework, std::string_view>, 9> entries{{
      {Framework::angular, "angular"},
      {Framework::astro, "astro"},
      {Framework::gatsby, "gatsby"},
      {Framework::nextJs, "next.js"},
      {Framework::node, "node"},
      {Framework::nuxt, "nuxt"},
      {Framework::remix, "remix"},
      {Framework::svelte, "svelte"},
      {Framework::vite, "vite"},
  }};
};

template <>
struct EnumerationTexts<GitAccountType> {
  static constexpr std::array<std::pair<GitAccountType, std::string_view>, 2> entries{{
      {GitAccountType::organization, "Organization"},
      {GitAccountType::user, "User"},
  }};
};

template <>
struct EnumerationTexts<RepoVisibility> {
  static constexpr std::array<std::pair<RepoVisibility, std::string_view>, 2> entries{{
      {RepoVisibility::private_, "private"},
      {RepoVisibility::public_, "public"},
  }};
};

template <>
struct EnumerationTexts<RepoTreeEntryType> {
  static constexpr std::array<std::pair<RepoTreeEntryType, std::string_view>, 2> entries{{
      {RepoTreeEntryType::file, "file"},
      {RepoTreeEntryType::directory, "directory"},
  }};
};

}  // namespace cairnfield::records
