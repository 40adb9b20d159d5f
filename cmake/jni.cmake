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
