# trvx_program_links(<starter> <program> <name>...)
# The starters run the programs under the names of the original builds ("TrvxCNT.exe",
# "TrvxS9x.exe", ...). Here one build of each program serves every role, so those names are
# relative symbolic links beside it in the bin folder, made whenever <starter> is built.
function(trvx_program_links starter program)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  set(commands)
  foreach(name ${ARGN})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E create_symlink ${program} ${bin}/${name})
  endforeach()
  add_custom_target(${starter}_program_links ALL ${commands}
    COMMENT "Links to ${program} under the names the ${starter} starter runs" VERBATIM)
  add_dependencies(${starter} ${starter}_program_links)
endfunction()
