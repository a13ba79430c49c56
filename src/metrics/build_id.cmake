# Writes OUT, a source file naming this build's version and commit, only when
# its text changes: a build after a new commit recompiles one small file.
execute_process(COMMAND git -C "${ROOT}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
endif()
execute_process(COMMAND git -C "${ROOT}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT changes STREQUAL "" AND NOT commit STREQUAL "unknown")
  set(commit "${commit}-modified")
endif()
set(text "// Made by build_id.cmake at build time.\n#include \"metrics/process_stats.h\"\n\nnamespace metrics {\nconst char* BuildVersion() { return \"${VERSION}\"; }\nconst char* BuildCommit() { return \"${commit}\"; }\n}  // namespace metrics\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
