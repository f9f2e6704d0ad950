# The user's part of the README, for the package's documentation folder: the introduction
# and the sections a user of the installed programs needs, in the README's order. Made at
# configure time (packing builds nothing), and again whenever README.md changes.
#
#   rz_user_readme(<source README.md> <output file> <section heading>...)
#
# A heading that no longer exists in the README stops the configuration: the window's
# tooltip for a port that needs permission sends the user to one of these sections by its
# name, so the package must not quietly ship without it.
function(rz_user_readme source output)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    # Worked on as one string: the README's ";" and "[" would upset a CMake list of lines.
    file(READ ${source} readme)
    # Pictures are not shipped, so their references are left out.
    string(REGEX REPLACE "\n!\\[[^\n]*\n" "\n" readme "${readme}")

    string(FIND "${readme}" "\n## " at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${source} has no \"## \" sections")
    endif()
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${readme}" 0 ${at} intro)
    string(SUBSTRING "${readme}" ${at} -1 rest)

    set(found "")
    set(kept "")
    while(NOT rest STREQUAL "")
        string(FIND "${rest}" "\n## " next)
        if(next EQUAL -1)
            set(section "${rest}")
            set(rest "")
        else()
            math(EXPR next "${next} + 1")
            string(SUBSTRING "${rest}" 0 ${next} section)
            string(SUBSTRING "${rest}" ${next} -1 rest)
        endif()
        string(REGEX MATCH "^## ([^\n]*)" heading "${section}")
        set(heading "${CMAKE_MATCH_1}")
        list(APPEND found "${heading}")
        if(heading IN_LIST ARGN)
            string(APPEND kept "${section}")
        endif()
    endwhile()
    foreach(wanted IN LISTS ARGN)
        if(NOT wanted IN_LIST found)
            message(FATAL_ERROR "README.md has no section \"## ${wanted}\" any more, which the "
                                "package's documentation ships (cmake/UserDoc.cmake, called from "
                                "the root CMakeLists.txt): rename it there too")
        endif()
    endforeach()

    string(REGEX REPLACE "\n\n+$" "\n" intro "${intro}")
    set(text "${intro}\n")
    string(APPEND text "This is the part of the README for the user of the installed programs\n"
                       "`RURazuvir` (the window) and `tarnway` (the command line).\n\n${kept}")
    string(REGEX REPLACE "\n\n+$" "\n" text "${text}")
    file(WRITE ${output}.new "${text}")
    file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
    file(REMOVE ${output}.new)
endfunction()
