/*
 * Finds the desktop program, looking in the running executable's own folder before PATH.
 */
#include "sidecar/desktop_program.h"

#include <filesystem>
#include <system_error>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"

namespace corvandel::sidecar {

Result<std::string> desktop_program(std::string_view needed_for) {
  constexpr const char* kProgram = "corvandel-desktop";
  std::error_code error;
  std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / kProgram;
  // When the link cannot be read, `beside` is a bare name relative to the working directory, so
  // `error` is tested first.
  if (!error && util::executable(beside)) return beside.string();
  if (auto found = util::search_path_list(kProgram, util::env_var("PATH").value_or(""))) return found->string();
  return fail(std::string(kProgram) + ", which " + std::string(needed_for) + ", is neither beside corvandel nor on PATH");
}

}  // namespace corvandel::sidecar
