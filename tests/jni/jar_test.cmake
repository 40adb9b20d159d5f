# cmake -P script behind JniJar: tovanta.jar holds the binding as Java 8 class files (what
# Android's toolchains take) and the keep rules for minifiers.
execute_process(COMMAND ${JAR_TOOL} tf ${JAR} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "jar tf ${JAR} failed (${rc})")
endif()
foreach(entry org/brisnel/push/Tovanta.class org/brisnel/push/TovantaCallback.class
        org/brisnel/push/TovantaLog.class org/brisnel/push/TovantaStats.class
        org/brisnel/push/TovantaStats$Stream.class META-INF/proguard/tovanta.pro)
  string(FIND "${listing}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${entry} missing from the jar:\n${listing}")
  endif()
endforeach()
file(GLOB classes ${JAR_DIR}/org/brisnel/push/*.class)
foreach(c ${classes})
  # u4 magic, u2 minor, u2 major: 0x0034 is Java 8.
  file(READ ${c} major OFFSET 6 LIMIT 2 HEX)
  if(NOT major STREQUAL "0034")
    message(FATAL_ERROR "${c}: class file version ${major}, not Java 8 (0034)")
  endif()
endforeach()
