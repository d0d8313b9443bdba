// Choosing what to pack: the walk over PROGRAM and the inputs, excludes and chosen names,
// and the checks of the names they give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entries.h"
#include "launcher_machine.h"

namespace archive {

/// An entry to pack, with the host file it is read from when its contents are written.
struct Source {
  std::string name;
  Kind kind = Kind::File;
  std::string path;     ///< host path, also named in messages
  uint64_t size = 0;    ///< content size found while planning; files only
  std::string target;   ///< link target; links only
  bool follow = false;  ///< whether path may be a link to the file (inputs named by the user)
  /// Contents packed instead of the host file's (a program rewritten to run with packed
  /// libraries); size is theirs.
  std::shared_ptr<const std::string> contents;
};

/// A file or directory to pack, and the archive name the user chose for it.
struct Input {
  std::string path;
  /// A file's entry name, or the directory a directory's files go below; without it, a
  /// file goes in under its base name and a directory's files under their relative names.
  std::optional<std::string> name;
};

/// What else shapes the entries to pack.
struct PlanOptions {
  /// Shell patterns ('*', '?', '[...]') of names to leave out: one with a '/' matches the
  /// whole archive name ('*' within a component), one without any single component. A
  /// directory left out takes everything below it.
  std::vector<std::string> excludes;
  /// The output file: left out with a warning inside a directory, refused as an input.
  std::string skip_path;
  /// Whether the libraries are packed: an ELF PROGRAM that can't start is then refused,
  /// not packed with a warning, since there is nothing to bundle for it.
  bool libraries = false;
  /// The launcher's machine, which PROGRAM must be able to start.
  const LauncherMachine* machine = &launcherMachine();
};

/// Walks PROGRAM and the inputs into the entries to pack: PROGRAM first, under its base
/// name (or its chosen name), the rest in byte order of their names. Directories add what
/// lies below them (links kept as links), files go in under their base name. Special files
/// and the output file inside a directory are left out with a warning; PROGRAM met again
/// under its own name inside a directory input is taken once. A PROGRAM that exec on the
/// launcher's machine would refuse (see programStartFault) is packed with a warning.
/// Throws std::runtime_error naming the offending path: a PROGRAM that is not a regular
/// file with its owner execute bit or that an exclude matches, an ELF PROGRAM that can't
/// start when the libraries are packed, the output file named as an input, an unreadable
/// input, a name or link target that breaks the name rules, or names that clash.
std::vector<Source> planEntries(const Input& program, const std::vector<Input>& inputs,
                                const WarningSink& warn, const PlanOptions& options = {});

/// As planEntries, with every file's contents read into the entries.
std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs, const WarningSink& warn);

/// Throws std::runtime_error naming the host path of the first source whose name or link
/// target breaks the name rules, or whose name clashes with an earlier one.
void checkSources(const std::vector<Source>& sources);

}  // namespace archive
