# cmake -P script behind Install.package (arguments come from tests/install/CMakeLists.txt).

function(must var)  # must(<out-var> cmd...): runs cmd, fails the test on a non-zero exit
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# check_run(label cmd...): the example ran the whole lifecycle and, with FFmpeg at hand, sent its
# frame to FFmpeg listening on loopback (with_receiver checks the recording).
function(check_run label)
  if(receiver)
    file(MAKE_DIRECTORY ${WORK_DIR}/rx-${label})
    set(cmd ${WITH_RECEIVER} ${WORK_DIR}/rx-${label} ${ARGN})
    set(expect "sent 1\nevent 6\n.*received h264 packets=[1-9]")
  else()
    set(cmd ${ARGN} ${no_server})
    set(expect "event 6\n")
  endif()
  execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 90)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "push 0\n" OR NOT out MATCHES "${expect}")
    message(FATAL_ERROR "${label} example: exit ${rc}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  message(STATUS "${label} example ran:\n${out}")
endfunction()

# The README shows exactly the program built here.
file(READ ${README} readme)
file(READ ${CONSUMER_DIR}/example.c example)
string(FIND "${readme}" "${example}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not contain tests/install/consumer/example.c verbatim")
endif()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
must(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/tovanta/tovanta.h include/tovanta/codes.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE real_lib ${prefix}/*/libtovanta.so.${VERSION})
if(NOT real_lib)
  message(FATAL_ERROR "libtovanta.so.${VERSION} not installed")
endif()
get_filename_component(libdir ${real_lib} DIRECTORY)
foreach(f libtovanta.so libtovanta.so.2 pkgconfig/tovanta.pc
          cmake/Tovanta/TovantaConfig.cmake cmake/Tovanta/TovantaConfigVersion.cmake)
  if(NOT EXISTS ${libdir}/${f})
    message(FATAL_ERROR "not installed: ${libdir}/${f}")
  endif()
endforeach()
if(JAR AND NOT EXISTS ${prefix}/share/java/tovanta.jar)
  message(FATAL_ERROR "not installed: share/java/tovanta.jar")
endif()
file(GLOB static_libs ${libdir}/*.a)
if(static_libs)
  message(FATAL_ERROR "internal archives installed: ${static_libs}")
endif()
must(dyn ${READELF} -d ${real_lib})
if(NOT dyn MATCHES "soname: \\[libtovanta\\.so\\.2\\]")
  message(FATAL_ERROR "libtovanta.so has no SONAME libtovanta.so.2:\n${dyn}")
endif()

if(TOOL AND LDD)
  set(tool ${prefix}/bin/tovanta-push)
  if(NOT EXISTS ${tool})
    message(FATAL_ERROR "tovanta-push not installed")
  endif()
  # The installed tool must find the installed library on its own.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${LDD} ${tool}
                  OUTPUT_VARIABLE deps RESULT_VARIABLE rc)
  set(resolved "")
  if(deps MATCHES "libtovanta\\.so\\.2 => ([^ \t\n]+)")
    get_filename_component(resolved ${CMAKE_MATCH_1} REALPATH)
  endif()
  get_filename_component(expected ${real_lib} REALPATH)
  if(NOT resolved STREQUAL expected)
    message(FATAL_ERROR "tovanta-push does not resolve the installed library:\n${deps}")
  endif()
endif()

set(san_flags "")
if(SANITIZE STREQUAL "address")
  set(san_flags "-fsanitize=address,undefined")
elseif(SANITIZE STREQUAL "thread")
  set(san_flags "-fsanitize=thread")
endif()
set(warn_flags -Wall -Wextra -Werror)

# Without FFmpeg: port 1 on loopback, where nothing listens; the example gives up waiting for
# its frame and stops.
set(receiver ON)
foreach(p FFMPEG FFPROBE SS)
  if(NOT ${p} OR NOT WITH_RECEIVER)
    set(receiver OFF)
  endif()
endforeach()
if(NOT receiver)
  message(STATUS "ffmpeg, ffprobe or ss (iproute2) missing: the example runs without a receiver")
endif()
set(no_server 127.0.0.1 1)

# With CMake.
must(out ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
     -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror ${san_flags}")
must(out ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
file(STRINGS ${WORK_DIR}/cmake/CMakeCache.txt found REGEX "^Tovanta_DIR:")
if(NOT found MATCHES "${prefix}")
  message(FATAL_ERROR "find_package found another Tovanta: ${found}")
endif()
check_run("find_package" ${WORK_DIR}/cmake/example)

# With pkg-config, and nothing but the installed tree on its path.
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${libdir}/pkgconfig PKG_CONFIG_PATH=)
must(ver ${pc_env} ${PKG_CONFIG} --modversion tovanta)
string(STRIP "${ver}" ver)
if(NOT ver STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config version ${ver}, expected ${VERSION}")
endif()
must(cflags ${pc_env} ${PKG_CONFIG} --cflags tovanta)
must(libs ${pc_env} ${PKG_CONFIG} --libs tovanta)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(san_list UNIX_COMMAND "${san_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig)
must(out ${CC} -std=c11 ${warn_flags} ${san_list} ${cflags} ${CONSUMER_DIR}/example.c
     -o ${WORK_DIR}/pkgconfig/example ${libs})
check_run("pkg-config" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
          ${WORK_DIR}/pkgconfig/example)
