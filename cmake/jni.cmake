# The JNI headers (jni.h, jni_md.h) of a JDK: the one JAVA_HOME names, else the one whose javac
# is on PATH. The binding links against no JVM library and needs no AWT, so a headless JDK will
# do; FindJNI without components would ask for both. Sets TOVANTA_HAVE_JNI and JNI_INCLUDE_DIRS.
set(TOVANTA_HAVE_JNI OFF)
set(JNI_INCLUDE_DIRS "")
if(CMAKE_DISABLE_FIND_PACKAGE_JNI)
  return()
endif()

set(tovanta_jdk_hints "")
if(DEFINED ENV{JAVA_HOME} AND NOT "$ENV{JAVA_HOME}" STREQUAL "")
  list(APPEND tovanta_jdk_hints "$ENV{JAVA_HOME}/include")
endif()
find_program(TOVANTA_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
if(TOVANTA_JAVAC)
  # /usr/bin/javac is a chain of links into <jdk>/bin.
  get_filename_component(tovanta_javac_real "${TOVANTA_JAVAC}" REALPATH)
  get_filename_component(tovanta_jdk "${tovanta_javac_real}" DIRECTORY)
  get_filename_component(tovanta_jdk "${tovanta_jdk}" DIRECTORY)
  list(APPEND tovanta_jdk_hints "${tovanta_jdk}/include")
endif()

# The same cache names as FindJNI, so a cross build can hand in the host JDK's headers.
find_path(JAVA_INCLUDE_PATH jni.h HINTS ${tovanta_jdk_hints} NO_CMAKE_FIND_ROOT_PATH)
if(JAVA_INCLUDE_PATH)
  string(TOLOWER "${CMAKE_HOST_SYSTEM_NAME}" tovanta_jni_os)
  find_path(JAVA_INCLUDE_PATH2 jni_md.h
            PATHS ${JAVA_INCLUDE_PATH} PATH_SUFFIXES ${tovanta_jni_os} linux
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
if(JAVA_INCLUDE_PATH AND JAVA_INCLUDE_PATH2)
  set(TOVANTA_HAVE_JNI ON)
  set(JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
  message(STATUS "Tovanta: Java binding built (jni.h in ${JAVA_INCLUDE_PATH})")
else()
  message(STATUS "Tovanta: Java binding NOT built: no JDK found (set JAVA_HOME or put javac on PATH; "
                 "Debian: openjdk-17-jdk-headless)")
endif()

# The jar of the Java binding (Java 8 class files, so Android's toolchains take it), with the
# keep rules a minifier (R8, ProGuard) finds in it. Sets TOVANTA_JAR when it is built.
set(TOVANTA_JAR "")
if(TOVANTA_HAVE_JNI AND TOVANTA_JAVAC)
  get_filename_component(tovanta_jdk_bin "${TOVANTA_JAVAC}" REALPATH)
  get_filename_component(tovanta_jdk_bin "${tovanta_jdk_bin}" DIRECTORY)
  find_program(TOVANTA_JAR_TOOL jar HINTS ${tovanta_jdk_bin} NO_CMAKE_FIND_ROOT_PATH)
  execute_process(COMMAND ${TOVANTA_JAVAC} --release 8 -version
                  RESULT_VARIABLE tovanta_release8 OUTPUT_QUIET ERROR_QUIET)
  if(TOVANTA_JAR_TOOL AND tovanta_release8 EQUAL 0)
    set(TOVANTA_JAR ${CMAKE_BINARY_DIR}/tovanta.jar)
    set(tovanta_jar_dir ${CMAKE_BINARY_DIR}/jar)
    file(GLOB tovanta_java_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../jni/java/org/brisnel/push/*.java)
    set(tovanta_keep_rules ${CMAKE_CURRENT_LIST_DIR}/../jni/java/tovanta-rules.pro)
    add_custom_command(OUTPUT ${TOVANTA_JAR}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${tovanta_jar_dir}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tovanta_jar_dir}/META-INF/proguard
      COMMAND ${TOVANTA_JAVAC} --release 8 -Xlint:all,-options -Werror -encoding UTF-8
              -d ${tovanta_jar_dir} ${tovanta_java_sources}
      COMMAND ${CMAKE_COMMAND} -E copy ${tovanta_keep_rules} ${tovanta_jar_dir}/META-INF/proguard/tovanta.pro
      COMMAND ${TOVANTA_JAR_TOOL} cf ${TOVANTA_JAR} -C ${tovanta_jar_dir} .
      DEPENDS ${tovanta_java_sources} ${tovanta_keep_rules}
      COMMENT "Building tovanta.jar (Java 8 class files)"
      VERBATIM)
    add_custom_target(tovanta_jar ALL DEPENDS ${TOVANTA_JAR})
    message(STATUS "Tovanta: tovanta.jar built (javac --release 8)")
  else()
    message(STATUS "Tovanta: tovanta.jar NOT built: needs a JDK of 9 or later with jar")
  endif()
endif()
