# cmake -P script behind JniConfigure: a fresh configure of the tree with JAVA_HOME unset and
# no JDK path handed in must still build the binding and its JVM tests.
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=JAVA_HOME
          ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DTOVANTA_BENCH=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "Tovanta: Java binding built")
  message(FATAL_ERROR "configure without JAVA_HOME left the binding out:\n${out}")
endif()
set(tests ${WORK}/tests/jni/CTestTestfile.cmake)
if(NOT EXISTS ${tests})
  message(FATAL_ERROR "no JNI tests in the configured tree")
endif()
file(READ ${tests} listed)
foreach(t JniBinding JniEndToEnd jni_rules_test)
  if(NOT listed MATCHES "${t}")
    message(FATAL_ERROR "${t} not configured without JAVA_HOME:\n${listed}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
