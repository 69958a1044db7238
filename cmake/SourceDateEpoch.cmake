# velmora_source_date_epoch(<var>): when the sources were last changed, in seconds since 1970 (UTC). Every date
# written into what is installed (the package's changelog and file times, the man pages, the metainfo's release,
# the times of the resources built into velmora) is this one, so that two builds of one commit make the same
# package. Taken from, in this order:
#   1. $SOURCE_DATE_EPOCH, when set (a distribution's package build sets it);
#   2. the last commit (git log -1 --format=%ct), when git is installed and the source folder has a .git;
#   3. packaging/source-date-epoch, which `git archive` fills in with the commit's time (export-subst in
#      .gitattributes; in a checkout it holds the unexpanded placeholder);
#   4. the newest modification time of the files in the source folder, build folders, hidden ones and
#      installed npm modules left out (an unpacked archive made some other way).
# In a checkout, each commit reconfigures the build so that the dates follow it.
function(velmora_source_date_epoch out_var)
  set(source ${PROJECT_SOURCE_DIR})
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${out_var} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    message(STATUS "Source date: $ENV{SOURCE_DATE_EPOCH} from $SOURCE_DATE_EPOCH")
    return()
  endif()

  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${source}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source} log -1 --format=%ct
      OUTPUT_VARIABLE epoch ERROR_VARIABLE git_error RESULT_VARIABLE git_result OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source} rev-parse --absolute-git-dir
        OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # Moved by every commit, checkout and reset of this worktree.
      if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
        set_property(DIRECTORY ${source} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
      endif()
      set(${out_var} ${epoch} PARENT_SCOPE)
      message(STATUS "Source date: ${epoch} from the last commit")
      return()
    endif()
    string(STRIP "${git_error}" git_error)
    message(STATUS "Source date: git log failed (${git_error}); trying the archive's date")
  endif()

  set(archived ${source}/packaging/source-date-epoch)
  set_property(DIRECTORY ${source} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${archived})
  file(STRINGS ${archived} epoch LIMIT_COUNT 1)
  if(epoch MATCHES "^[0-9]+$")
    set(${out_var} ${epoch} PARENT_SCOPE)
    message(STATUS "Source date: ${epoch} from packaging/source-date-epoch")
    return()
  endif()

  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${source} ${source}/*)
  set(newest 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^(\\.|build)")
      continue()
    endif()
    if(IS_DIRECTORY ${source}/${entry})
      file(GLOB_RECURSE files ${source}/${entry}/*)
      # What scripts/bootstrap.sh installs there is not source.
      list(FILTER files EXCLUDE REGEX "/node_modules/")
    else()
      set(files ${source}/${entry})
    endif()
    foreach(f IN LISTS files)
      file(TIMESTAMP ${f} mtime "%s" UTC)
      if(mtime GREATER newest)
        set(newest ${mtime})
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${newest} PARENT_SCOPE)
  message(STATUS "Source date: ${newest}, the newest file in ${source}")
endfunction()

# velmora_format_epoch(<var> <epoch> <format>): string(TIMESTAMP) of that moment, in UTC.
function(velmora_format_epoch out_var epoch format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
